/*
 * Checks the argument vector that qemu_command builds from a QEMU_MACHINE, comparing whole lists
 * so that the order of the arguments counts as well as their text. The cases start from one
 * minimal valid record and change it through a small function, so a row shows just what differs. A
 * second table spoils one field at a time and expects a refusal with an emptied vector. The last
 * test covers the record's clear().
 */
#include "tovrel/engine/qemu/qemu_command.h"

#include "lib/error_numbers.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

// Sets what a booted VM needs and leaves the rest at the defaults, which the first case therefore
// pins too: emulation, one CPU, an e1000 card and the pvpanic device.
QEMU_MACHINE minimal() {
    QEMU_MACHINE m;
    m.memory_mb = 128;
    m.disk = "vm_image.qcow2";
    m.qmp_socket = "qmp.sock";
    return m;
}

struct CASE {
    const char* name;
    std::function<void(QEMU_MACHINE&)> change;
    std::vector<std::string> argv;
};

const std::vector<CASE> cases = {
    {"a booted VM under emulation", [](QEMU_MACHINE&) {},
     {"qemu-system-x86_64", "-no-user-config", "-nodefaults", "-accel", "tcg", "-m", "128M", "-smp", "1", "-drive",
      "if=ide,index=0,media=disk,driver=qcow2,file.driver=file,file.filename=vm_image.qcow2", "-boot", "order=c",
      "-netdev", "user,id=net0", "-device", "e1000,netdev=net0", "-device", "pvpanic", "-display", "none", "-qmp",
      "unix:qmp.sock,server=on,wait=off"}},
    {"everything, with commas, blanks and colons in the paths",
     [](QEMU_MACHINE& m) {
         m.program = "/usr/bin/qemu-system-x86_64";
         // QEMU splits option lists at commas, so a comma inside a value is doubled: this name
         // comes out as "guest=task 7,, run 2". Blanks and colons stay as they are, since no shell
         // reads the arguments.
         m.name = "task 7, run 2";
         // KVM also brings "-cpu host", which the emulated cases do not have.
         m.accel = QEMU_ACCEL_KVM;
         m.memory_mb = 2048;
         m.cpus = 4;
         m.disk = "/slots/a,b c:d/vm_image.qcow2";
         m.floppy = "/slots/a,b c:d/floppy.img";
         m.shared_dir = "/slots/a,b c:d/shared";
         m.nic_model = "virtio-net-pci";
         m.port_forwards = {{45123, 80}, {45124, 3389}};
         m.serial_log = "/slots/a,b c:d/serial.log";
         m.panic_device = false;
         m.qmp_socket = "q,m p.sock";
         // The snapshot name is an argument of its own and not part of an option list, so its
         // comma must stay single.
         m.loadvm = "tovrel, 3";
     },
     {"/usr/bin/qemu-system-x86_64", "-no-user-config", "-nodefaults", "-name", "guest=task 7,, run 2", "-accel", "kvm",
      "-cpu", "host", "-m", "2048M", "-smp", "4", "-drive",
      "if=ide,index=0,media=disk,driver=qcow2,file.driver=file,file.filename=/slots/a,,b c:d/vm_image.qcow2", "-boot",
      "order=c", "-drive",
      "if=floppy,index=0,driver=raw,readonly=on,file.driver=file,file.filename=/slots/a,,b c:d/floppy.img", "-virtfs",
      "local,path=/slots/a,,b c:d/shared,mount_tag=shared,security_model=none,id=shared0", "-netdev",
      "user,id=net0,hostfwd=tcp:127.0.0.1:45123-:80,hostfwd=tcp:127.0.0.1:45124-:3389", "-device",
      "virtio-net-pci,netdev=net0", "-chardev", "file,id=serial0,path=/slots/a,,b c:d/serial.log", "-serial",
      "chardev:serial0", "-display", "none", "-qmp", "unix:q,,m p.sock,server=on,wait=off", "-loadvm", "tovrel, 3"}},
    {"a serial log appended to",
     [](QEMU_MACHINE& m) {
         m.network = false;
         m.panic_device = false;
         m.serial_log = "serial.log";
         // Adds "append=on" to the chardev; the case above, without it, has no such option.
         m.serial_append = true;
     },
     {"qemu-system-x86_64", "-no-user-config", "-nodefaults", "-accel", "tcg", "-m", "128M", "-smp", "1", "-drive",
      "if=ide,index=0,media=disk,driver=qcow2,file.driver=file,file.filename=vm_image.qcow2", "-boot", "order=c",
      "-chardev", "file,id=serial0,path=serial.log,append=on", "-serial", "chardev:serial0", "-display", "none",
      "-qmp", "unix:qmp.sock,server=on,wait=off"}},
    {"no network card, a floppy, restored",
     [](QEMU_MACHINE& m) {
         // Without a network the -netdev and -device pair goes, and the forward below leaves no
         // trace. The empty NIC model is accepted here, though it is refused when there is a card.
         m.network = false;
         m.nic_model = "";
         m.port_forwards = {{1, 65535}};
         m.floppy = "floppy.img";
         m.loadvm = "tovrel-1";
     },
     {"qemu-system-x86_64", "-no-user-config", "-nodefaults", "-accel", "tcg", "-m", "128M", "-smp", "1", "-drive",
      "if=ide,index=0,media=disk,driver=qcow2,file.driver=file,file.filename=vm_image.qcow2", "-boot", "order=c",
      "-drive", "if=floppy,index=0,driver=raw,readonly=on,file.driver=file,file.filename=floppy.img", "-device",
      "pvpanic", "-display", "none", "-qmp", "unix:qmp.sock,server=on,wait=off", "-loadvm", "tovrel-1"}},
};

TEST(QemuCommand, ArgvOfEachRecord) {
    for (const CASE& c : cases) {
        QEMU_MACHINE m = minimal();
        c.change(m);
        // A filled vector shows that the result replaces the old contents and is not appended to
        // them.
        std::vector<std::string> argv = {"left over"};
        ASSERT_EQ(qemu_command(m, argv), 0) << c.name;
        EXPECT_EQ(argv, c.argv) << c.name;
    }
}

TEST(QemuCommand, RecordsThatCannotMakeAVmAreRefused) {
    // A NIC model with a comma is refused, not escaped, as it could add device properties. The NUL
    // strings are built with a length because a plain literal would end at the NUL: "shared\0/etc"
    // is 6 + 1 + 4 = 11 bytes.
    const std::vector<std::pair<const char*, std::function<void(QEMU_MACHINE&)>>> bad = {
        {"no disk", [](QEMU_MACHINE& m) { m.disk.clear(); }},
        {"no monitor socket", [](QEMU_MACHINE& m) { m.qmp_socket.clear(); }},
        {"no program", [](QEMU_MACHINE& m) { m.program.clear(); }},
        {"no memory", [](QEMU_MACHINE& m) { m.memory_mb = 0; }},
        {"no CPU", [](QEMU_MACHINE& m) { m.cpus = 0; }},
        {"host port 0", [](QEMU_MACHINE& m) { m.port_forwards = {{0, 80}}; }},
        {"guest port too big", [](QEMU_MACHINE& m) { m.port_forwards = {{8080, 65536}}; }},
        {"NIC model with options", [](QEMU_MACHINE& m) { m.nic_model = "e1000,romfile=/etc/passwd"; }},
        {"empty NIC model", [](QEMU_MACHINE& m) { m.nic_model = ""; }},
        {"NUL in a path", [](QEMU_MACHINE& m) { m.shared_dir = std::string("shared\0/etc", 11); }},
        {"NUL in the snapshot name", [](QEMU_MACHINE& m) { m.loadvm = std::string("a\0b", 3); }},
    };
    for (const auto& b : bad) {
        QEMU_MACHINE m = minimal();
        b.second(m);
        std::vector<std::string> argv = {"left over"};
        EXPECT_EQ(qemu_command(m, argv), ERR_INVALID_PARAM) << b.first;
        // A refusal also drops the old contents, so a caller that overlooks the error cannot run a
        // stale command.
        EXPECT_TRUE(argv.empty()) << b.first;
    }
}

TEST(QemuCommand, ClearGivesTheDefaults) {
    QEMU_MACHINE m = minimal();
    m.accel = QEMU_ACCEL_KVM;
    m.port_forwards = {{1, 2}};
    // The fields changed above must fall back to their defaults, so that a record can be reused
    // without the last VM's disk or forwards.
    m.clear();
    EXPECT_EQ(m.program, "qemu-system-x86_64");
    EXPECT_EQ(m.accel, QEMU_ACCEL_TCG);
    EXPECT_TRUE(m.disk.empty());
    EXPECT_TRUE(m.port_forwards.empty());
    EXPECT_TRUE(m.network);
}

}  // namespace
