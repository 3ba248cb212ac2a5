/*
 * Turns a machine record into an argument vector in two stages: valid refuses records that cannot
 * make a VM, then qemu_command appends the options in a fixed order, leaving out those whose field
 * is empty or off. Paths inside option lists pass through qemu_option_value, since QEMU splits
 * such lists at commas; the NIC model is held to plain characters instead.
 */
#include "tovrel/engine/qemu/qemu_command.h"

#include "lib/error_numbers.h"

const char* const QEMU_SHARE_TAG = "shared";

namespace {

// Arguments reach exec as C strings, so a NUL would silently cut one short.
bool has_nul(const std::string& s) {
    return s.find('\0') != std::string::npos;
}

bool is_plain_name(const std::string& s) {
    if (s.empty()) return false;
    for (char c : s) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

bool valid_port(int port) {
    return port >= 1 && port <= 65535;
}

bool valid(const QEMU_MACHINE& m) {
    for (const std::string* s : {&m.program, &m.name, &m.disk, &m.floppy, &m.shared_dir, &m.nic_model, &m.serial_log,
                                 &m.qmp_socket, &m.loadvm}) {
        if (has_nul(*s)) return false;
    }
    if (m.program.empty() || m.disk.empty() || m.qmp_socket.empty()) return false;
    if (m.memory_mb < 1 || m.cpus < 1) return false;
    // The model goes into -device unescaped, where a comma would begin another property. Without a
    // network it is not used and not checked; the ports below are checked either way.
    if (m.network && !is_plain_name(m.nic_model)) return false;
    for (const QEMU_PORT_FORWARD& f : m.port_forwards) {
        if (!valid_port(f.host_port) || !valid_port(f.guest_port)) return false;
    }
    return true;
}

// A drive's image through the file protocol by name, so that a path with a
// colon is not read as a protocol prefix.
std::string drive_file(const std::string& path) {
    return "file.driver=file,file.filename=" + qemu_option_value(path);
}

}  // namespace

void QEMU_MACHINE::clear() {
    *this = QEMU_MACHINE();
}

std::string qemu_option_value(const std::string& value) {
    std::string out;
    out.reserve(value.size());
    for (char c : value) {
        out += c;
        if (c == ',') out += ',';
    }
    return out;
}

int qemu_command(const QEMU_MACHINE& m, std::vector<std::string>& argv) {
    // Cleared before the check, so that a refused record does not leave the arguments of an
    // earlier call behind.
    argv.clear();
    if (!valid(m)) return ERR_INVALID_PARAM;
    auto add = [&argv](std::initializer_list<std::string> args) { argv.insert(argv.end(), args); };
    add({m.program, "-no-user-config", "-nodefaults"});
    if (!m.name.empty()) add({"-name", "guest=" + qemu_option_value(m.name)});
    if (m.accel == QEMU_ACCEL_KVM) {
        // The host CPU model needs hardware virtualization, so it goes with KVM only; TCG keeps
        // QEMU's default model.
        add({"-accel", "kvm", "-cpu", "host"});
    } else {
        add({"-accel", "tcg"});
    }
    add({"-m", std::to_string(m.memory_mb) + "M", "-smp", std::to_string(m.cpus)});
    add({"-drive", "if=ide,index=0,media=disk,driver=qcow2," + drive_file(m.disk), "-boot", "order=c"});
    if (!m.floppy.empty()) add({"-drive", "if=floppy,index=0,driver=raw,readonly=on," + drive_file(m.floppy)});
    if (!m.shared_dir.empty()) {
        add({"-virtfs", "local,path=" + qemu_option_value(m.shared_dir) + ",mount_tag=" + QEMU_SHARE_TAG +
                            ",security_model=none,id=shared0"});
    }
    if (m.network) {
        std::string netdev = "user,id=net0";
        for (const QEMU_PORT_FORWARD& f : m.port_forwards) {
            netdev += ",hostfwd=tcp:127.0.0.1:" + std::to_string(f.host_port) + "-:" + std::to_string(f.guest_port);
        }
        add({"-netdev", netdev, "-device", m.nic_model + ",netdev=net0"});
    }
    if (!m.serial_log.empty()) {
        add({"-chardev", "file,id=serial0,path=" + qemu_option_value(m.serial_log) + (m.serial_append ? ",append=on" : ""),
             "-serial", "chardev:serial0"});
    }
    if (m.panic_device) add({"-device", "pvpanic"});
    // With wait=off the VM starts without waiting for a client on the monitor socket.
    add({"-display", "none", "-qmp", "unix:" + qemu_option_value(m.qmp_socket) + ",server=on,wait=off"});
    if (!m.loadvm.empty()) add({"-loadvm", m.loadvm});
    return 0;
}
