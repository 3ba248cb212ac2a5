// Finding the hypervisor: user home, version, readiness, extension pack,
// guest additions image and the default host interface.
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "api/app_init_data.h"
#include "lib/error_numbers.h"
#include "lib/filesys.h"
#include "tovrel/common/log_texts.h"
#include "tovrel/engine/vbox/vbm_output.h"
#include "tovrel/engine/vbox/vbox_readiness.h"
#include "tovrel/engine/vbox/vbox_user_home.h"
#include "tovrel/engine/vbox/vbox_vboxmanage.h"
#include "tovrel/wrapper/vboxlogging.h"

namespace vboxmanage {

namespace {

// The whole number at the start of `label`'s value ("64", "2097152 Megabytes"),
// or 0 when the label is missing or its value is not a positive number.
int number_after(const std::string& output, const char* label) {
    std::string value;
    if (!vbm_line_value(output, label, value)) return 0;
    char* end = nullptr;
    errno = 0;
    long n = strtol(value.c_str(), &end, 10);
    // Refuses text without leading digits, overflow of a long, and values a 64-bit long holds but
    // an int does not. Callers read the resulting 0 as "unknown".
    if (end == value.c_str() || errno == ERANGE || n < 1 || n > INT_MAX) return 0;
    return static_cast<int>(n);
}

}  // namespace

// Prepares the environment, then asks for the version and the system properties. VBOX_USER_HOME
// has to be set before the first VBoxManage command, because child processes inherit it from this
// one.
int VBOX_VM::initialize() {
    APP_INIT_DATA aid;
    zelka_get_init_data_p(&aid);
    get_install_directory(install_directory);
    get_scratch_directory(scratch_directory);
    bool shared = false;
    std::string home =
        vbox_user_home_for(getenv("VBOX_USER_HOME"), getenv("HOME"), aid.using_sandbox, aid.project_dir, shared);
    if (!home.empty()) vbox_user_home = home;
    // Only a shared home is created here and exported; the final 1 makes setenv replace a value
    // already present. A failure is logged and initialization goes on.
    if (shared) {
        if (!zelka_file_exists(vbox_user_home.c_str())) zelka_mkdir(vbox_user_home.c_str());
        if (setenv("VBOX_USER_HOME", vbox_user_home.c_str(), 1) != 0) {
            vboxlog_msg("Failed to modify the VBOX_USER_HOME path.");
        }
    }
    int rc = get_version_information(hypervisor_version, hypervisor_version_display);
    if (rc) return rc;
    // The result is ignored on purpose: without a guest additions image attach_storage() just
    // leaves that drive out. The call is needed all the same for the CPU and memory limits it
    // records.
    get_guest_additions(guest_additions_iso);
    return 0;
}

// Does no lookup: the directory is left empty and the call succeeds.
int VBOX_VM::get_install_directory(std::string& dir) {
    dir = "";
    return 0;
}

int VBOX_VM::get_version_information(std::string& version, std::string& version_display) {
    std::string output;
    int rc = vbm_popen(VBOX_COMMAND("--version "), output, "version check", true, true, 45, true);
    if (rc) return rc;
    // The launcher may print warnings first; the version is the line that
    // starts with it.
    vbox_read_version(output, version, version_display);
    return 0;
}

// Judges the output of "list hostinfo" and logs the warnings found. It also records
// host_processors, so it has to run before create_vm() for the host's limit to apply to the CPU
// count. `message` is changed only when there is something to say.
bool VBOX_VM::is_system_ready(std::string& message) {
    std::string output;
    bool ready = vbm_popen(VBOX_COMMAND("list hostinfo "), output, "host info", true, true, 45, true) == 0;
    // The processors a VM can use are the ones online.
    host_processors = number_after(output, "Processor online count:");
    // Falls back to the total when the online count is missing; if both are, 0 stays and
    // capped_cpu_count() applies no host limit.
    if (!host_processors) host_processors = number_after(output, "Processor count:");
    VBOX_READINESS readiness = vbox_judge_host_info(ready ? 0 : 1, output);
    for (const std::string& line : readiness.warnings) vboxlog_msg("%s", line.c_str());
    if (!readiness.message.empty()) message = readiness.message;
    return readiness.ready;
}

// Needs both a known pack name and VBoxVRDP, the module that serves remote desktop. A failed
// listing counts as not installed.
bool VBOX_VM::is_extpack_installed() {
    std::string output;
    if (vbm_popen(VBOX_COMMAND("list extpacks"), output, "extpack detection", false, false, 45, true)) return false;
    // From 7.1 on the pack is named without "VM".
    bool pack = output.find("Oracle VM VirtualBox Extension Pack") != std::string::npos ||
                output.find("Oracle VirtualBox Extension Pack") != std::string::npos;
    return pack && output.find("VBoxVRDP") != std::string::npos;
}

int VBOX_VM::get_guest_additions(std::string& path) {
    std::string output;
    int rc = vbm_popen(VBOX_COMMAND("list systemproperties"), output, "guest additions", true, true, 45, true);
    // The limits are taken before the image is looked up, so they are kept even when the function
    // returns ERR_NOT_FOUND below.
    guest_cpus_max = number_after(output, "Maximum guest CPU count:");
    guest_memory_min_mb = number_after(output, "Minimum guest RAM size:");
    guest_memory_max_mb = number_after(output, "Maximum guest RAM size:");
    std::string value;
    if (!vbm_line_value(output, "Default Guest Additions ISO:", value)) return ERR_NOT_FOUND;
    path = value;
    if (path.empty()) return ERR_NOT_FOUND;
    // VirtualBox can name an image that is not on disk. The path is cleared then, because
    // attach_storage() attaches any path that is not empty.
    if (!zelka_file_exists(path.c_str())) {
        path = "";
        return ERR_NOT_FOUND;
    }
    return rc;
}

int VBOX_VM::get_default_network_interface(std::string& name) {
    std::string output;
    int rc = vbm_popen(VBOX_COMMAND("list bridgedifs"), output, "default interface", true, true, 45, true);
    std::string value;
    // vbm_line_value() takes the first match, so the first interface listed is the default.
    // Without any "Name:" the caller's string is left untouched.
    if (!vbm_line_value(output, "Name:", value)) return ERR_NOT_FOUND;
    name = value;
    if (name.empty()) return ERR_NOT_FOUND;
    return rc;
}

}  // namespace vboxmanage
