/*
 * Builds the ENGINE_CHECK report for VirtualBox: vbox_host_check locates VBoxManage, runs its
 * version query and then `list hostinfo`, and turns the answers into problems, for what stops VM
 * tasks, and notes, for what limits them. Each step depends on the one before: with no tool on
 * PATH no command runs, and after a failed version query the host information only sets
 * ready_answer. Otherwise judge_host_info explains why the host is not ready, and
 * judge_virtualization adds the KVM and processor findings. The judges write into the same check,
 * whose task_message holds a single text, so a later one can replace an earlier one's.
 */
#include "tovrel/engine/vbox/vbox_host_check.h"

#include <cstdio>

#include "lib/error_numbers.h"
#include "tovrel/common/program_search.h"
#include "tovrel/engine/vbox/vbm_output.h"
#include "tovrel/engine/vbox/vbox_readiness.h"

namespace {

const char* const TOOL = "VBoxManage";
// judge_virtualization offers this fix on a physical host and ENABLE_NESTED when host.in_vm is
// set, because a virtual machine gets the feature from its hypervisor, not from firmware.
const char* const ENABLE_IN_FIRMWARE = "enable VT-x/AMD-V (also called SVM or Intel Virtualization Technology) "
                                       "in the computer's firmware (BIOS/UEFI) settings";
const char* const ENABLE_NESTED = "turn on nested VT-x/AMD-V for this machine in the hypervisor that runs it";
const unsigned int TIME_LIMIT = 45;  // seconds, each attempt, as for start-up
const char* const RESTART_SERVICE = "restart VirtualBox's service (VBoxSVC) or the host, then check again";
const char* const SETTINGS_FIX = "make the folder writable for this user (or set VBOX_USER_HOME to one that is)";

// The tool's first error line, without its closing "!" or ".": it is
// quoted inside a sentence of our own.
std::string first_error(const std::string& output) {
    // The result is empty when the output has no error line; failure_text then leaves out its ":
    // TEXT" part. Repeated closing marks all go, so "failed..." becomes "failed".
    std::vector<std::string> errors = vbm_error_lines(output);
    std::string error = errors.empty() ? "" : errors.front();
    while (!error.empty() && (error.back() == '!' || error.back() == '.')) error.pop_back();
    return error;
}

// Either command can fail this way, so vbox_host_check and judge_host_info share this test to
// offer SETTINGS_FIX in place of reinstall or restart advice.
bool names_settings_folder(const std::string& error) {
    return error.find("global settings directory") != std::string::npos;
}

// The limit quoted is for one try, so the whole wait can be TIME_LIMIT times VBM_ATTEMPTS.
std::string timed_out_text(const char* what) {
    return "VirtualBox did not answer 'VBoxManage " + std::string(what) + "' within " + std::to_string(TIME_LIMIT) +
           " s (" + std::to_string(VBM_ATTEMPTS) + " tries)";
}

// Results from -999 to -1 are printed in decimal and all others as eight hex digits: -5 stays
// "-5", -2147467259 becomes "0x80004005" and 1 becomes "0x00000001".
std::string code_text(int result) {
    char buf[32];
    snprintf(buf, sizeof buf, result < 0 && result > -1000 ? "%d" : "0x%08x", result);
    return buf;
}

// "failed (code 0x80004005): TEXT" for a failed command.
std::string failure_text(const char* what, int result, const std::string& output) {
    std::string error = first_error(output);
    std::string text = std::string("'VBoxManage ") + what + "' failed (code " + code_text(result) + ")";
    return error.empty() ? text : text + ": " + error;
}

void add(std::vector<CHECK_PROBLEM>& list, const std::string& reason, const std::string& fix) {
    list.push_back({reason, fix});
}

bool find_tool(const VBOX_CHECK_ENV& env, ENGINE_CHECK& check) {
    check.looked_in = env.path;
    check.path = find_program(TOOL, env.path);
    check.found = !check.path.empty();
    if (check.found) return true;
    std::string installed = find_program(TOOL, env.install_folders);
    if (!installed.empty()) {
        // Cuts the program's name off to leave the form PATH takes: "/opt/VirtualBox/VBoxManage"
        // gives "/opt/VirtualBox".
        std::string folder = installed.substr(0, installed.rfind('/'));
        add(check.problems, std::string(TOOL) + " is in " + folder + ", which is not on PATH",
            "add " + folder + " to the PATH the client starts its tasks with");
        return false;
    }
    std::string folders;
    for (const std::string& f : env.install_folders) folders += (folders.empty() ? "" : ", ") + f;
    add(check.problems, std::string(TOOL) + " was found neither on PATH nor in " + folders,
        "install VirtualBox (or give the client a PATH that holds VBoxManage)");
    return false;
}

// Turns each problem that vbox_judge_host_info found into a reason and a fix, and does nothing
// when the host is ready. The caller skips it for a refused version, so check.problems is empty on
// entry; the fallback at the end relies on that.
void judge_host_info(int result, const std::string& output, ENGINE_CHECK& check) {
    VBOX_READINESS r = vbox_judge_host_info(result, output);
    if (r.ready) return;
    if (!r.message.empty()) check.task_message = r.message;
    std::string advice = vbox_launcher_advice(output);
    std::string error = first_error(output);
    // When both flags could apply, the settings folder wins below, since restarting the service
    // would not make a folder writable.
    bool service = error.find("Failed to create the VirtualBox object") != std::string::npos ||
                   error.find("Failed to create a session object") != std::string::npos;
    bool settings = names_settings_folder(error);
    for (VBOX_PROBLEM p : r.problems) {
        switch (p) {
        case VBOX_PROBLEM::NO_OUTPUT:
            // A command killed at its time limit may also leave no output, so the timeout is told
            // apart here before the silence is put down to memory.
            if (result == ERR_TIMEOUT) {
                add(check.problems, timed_out_text("list hostinfo"), RESTART_SERVICE);
                break;
            }
            add(check.problems, "'VBoxManage list hostinfo' printed nothing (the host may be out of memory)",
                "free memory or restart the host, then check again");
            break;
        case VBOX_PROBLEM::NO_ANSWER:
            // Empty output makes vbox_judge_host_info list NO_OUTPUT and NO_ANSWER together; the
            // first has already been reported, so this test keeps one failure from appearing
            // twice.
            if (!output.empty()) {
                add(check.problems,
                    settings  ? "VirtualBox cannot use its settings folder: " + error
                    : service ? "VirtualBox's service (VBoxSVC) is not answering: " + error
                              : failure_text("list hostinfo", result, output),
                    settings ? SETTINGS_FIX : "restart VirtualBox's service (or the host); reinstall VirtualBox if it stays");
            }
            break;
        case VBOX_PROBLEM::MODULE_NOT_LOADED:
            add(check.problems, "VirtualBox's kernel module (vboxdrv) is not loaded",
                advice.empty() ? "rebuild and load it: sudo /sbin/vboxconfig" : "rebuild and load it: " + advice);
            break;
        case VBOX_PROBLEM::DEVICE_MISSING:
            // Advice that starts with "sudo " is a command and gets an introduction; other advice,
            // such as a "Please install ..." sentence, stands alone.
            add(check.problems, "the device /dev/vboxdrv does not exist",
                advice.empty() ? "rebuild and load VirtualBox's kernel module: sudo /sbin/vboxconfig"
                : advice.compare(0, 5, "sudo ") == 0 ? "rebuild and load VirtualBox's kernel module: " + advice
                                                     : advice);
            break;
        case VBOX_PROBLEM::MODULE_BUILD:
            add(check.problems, "VirtualBox's kernel module (vboxdrv) failed to build",
                "install the headers of the running kernel, then: sudo /sbin/vboxconfig");
            break;
        case VBOX_PROBLEM::LIBXML_MISMATCH:
            add(check.problems, "VirtualBox was built against a newer libxml2 than the one installed",
                "update or reinstall VirtualBox from the same source as the system's libraries");
            break;
        }
    }
    // Reached when the command failed although its output held the processor count and no known
    // warning: the host is not ready, yet r.problems is empty. Without this the report would give
    // no reason.
    if (check.problems.empty()) {
        add(check.problems, failure_text("list hostinfo", result, output),
            "restart VirtualBox's service (or the host); reinstall VirtualBox if it stays");
    }
}

// Compares the major number first and the minor only when the majors are equal. For 6.1, "7.0.4"
// passes on 7 > 6, while "6.0.24" fails on 0 >= 1. A version that does not parse, such as
// "Unknown", counts as older.
bool at_least(const std::string& version, int major, int minor) {
    int a = 0, b = 0;
    if (sscanf(version.c_str(), "%d.%d", &a, &b) != 2) return false;
    return a != major ? a > major : b >= minor;
}

// Hardware virtualisation as VirtualBox and the host's own flags show it.
void judge_virtualization(const std::string& host_info, const HOST_FACTS& host, ENGINE_CHECK& check) {
    // The two KVM cases exclude each other: a module that takes the feature as it loads is a
    // problem at all times, while one without that option matters only while its VMs run and gives
    // a note.
    if (!host.kvm_module.empty() && host.kvm_takes_vtx_at_load) {
        // This runs after judge_host_info, so the text replaces any task_message set there.
        check.task_message = "Forign VM Hypervisor locked hardware acceleration features.";
        add(check.problems,
            "KVM (" + host.kvm_module + ") holds " + (host.amd ? "AMD-V" : "VT-x") +
                " from the moment it loads (its enable_virt_at_load option), so VirtualBox cannot use it",
            "boot with kvm.enable_virt_at_load=0 (or put 'options kvm enable_virt_at_load=0' in "
            "/etc/modprobe.d/), or unload " + host.kvm_module + " while VM tasks run");
    } else if (!host.kvm_module.empty()) {
        add(check.notes, "KVM (" + host.kvm_module + ") is loaded: while one of its VMs runs, VirtualBox cannot start one",
            "run no other hypervisor's VMs while VM tasks run");
    }
    // Start-up turns VT-x/AMD-V off for VirtualBox where the processor
    // flags show none or show a virtual machine.
    if (host.cpu_flags_known && (!host.vtx || host.in_vm)) {
        // With cpu_flags_known false nothing is concluded, as a false host.vtx would then not show
        // that the feature is absent.
        add(check.notes,
            std::string("tovrel runs VirtualBox without VT-x/AMD-V here (the processor flags show ") +
                (host.in_vm ? "a virtual machine" : "none") + "): jobs with a 64-bit guest cannot run",
            host.in_vm ? "send this host jobs with a 32-bit guest only"
                       : "enable VT-x/AMD-V in the computer's firmware (BIOS/UEFI) settings");
    }
    std::string value;
    // Only an explicit "no" goes further. After a failed command the line may be missing, and its
    // absence says nothing about the processor; the findings above need no host_info and are kept.
    if (!vbm_line_value(host_info, "Processor supports HW virtualization:", value) || value != "no") return;
    std::string fix = host.in_vm ? ENABLE_NESTED : ENABLE_IN_FIRMWARE;
    // in_vm is tested before vtx because inside a virtual machine the flags do not tell what the
    // computer's firmware has turned on.
    std::string reason = std::string("VirtualBox reports no VT-x/AMD-V on this processor") +
                         (host.in_vm ? " (this host is itself a virtual machine)"
                          : host.vtx ? " (the processor has it: the firmware has it turned off)"
                                     : " (it has none, or the firmware has it turned off)");
    // From 6.1 on VirtualBox runs no VM without it; before, 32-bit guests
    // ran without acceleration.
    if (at_least(check.version, 6, 1)) {
        add(check.problems, reason, fix);
    } else {
        add(check.notes, reason + ": only jobs with a 32-bit guest can run, slowly", fix);
    }
}

}  // namespace

ENGINE_CHECK vbox_host_check(const VBOX_CHECK_ENV& env, const HOST_FACTS& host) {
    ENGINE_CHECK check;
    check.engine = "virtualbox";
    check.program = TOOL;
    bool shared = false;
    std::string home = vbox_user_home_for(env.vbox_user_home, env.home, false, "", shared);
    check.settings.push_back({"VBOX_USER_HOME", shared ? "(none: neither VBOX_USER_HOME nor HOME is set)" : home});
    // Nothing is run without a tool on PATH; find_tool has already added the reason and the fix.
    if (!find_tool(env, check)) {
        check.task_message = "Detection of VM Hypervisor failed.";
        return check;
    }
    std::string output;
    int rc = vbm_run(env.runner, VBOX_COMMAND("--version "), output, "version check", false, true, TIME_LIMIT, false);
    if (rc) {
        check.task_message = "Detection of VM Hypervisor failed.";
        std::string error = first_error(output);
        if (rc == ERR_TIMEOUT) {
            add(check.problems, timed_out_text("--version"), RESTART_SERVICE);
        } else if (names_settings_folder(error)) {
            add(check.problems, "VirtualBox cannot use its settings folder: " + error, SETTINGS_FIX);
        } else {
            add(check.problems, failure_text("--version", rc, output), "reinstall VirtualBox");
        }
        // The engine choice asks only for the host's information, so its
        // answer still decides what `auto` takes.
        std::string host_info;
        rc = vbm_run(env.runner, VBOX_COMMAND("list hostinfo "), host_info, "host info", false, true, TIME_LIMIT, false);
        // Only ready_answer is taken from this second command. Its problems are not listed, so the
        // report stays with the version query's failure.
        check.ready_answer = vbox_judge_host_info(rc, host_info).ready;
        return check;
    }
    std::string display;
    // The return value is not needed: an unreadable answer sets check.version to "Unknown", which
    // vbox_version_refused does not refuse, so the check goes on to the host information.
    vbox_read_version(output, check.version, display);
    check.version_accepted = !vbox_version_refused(check.version);
    if (!check.version_accepted) {
        check.task_message = "Incompatible version of VirtualBox detected; please upgrade.";
        add(check.problems, "VirtualBox " + check.version + " has faults that stop VM tasks",
            "upgrade VirtualBox to a later release");
    }
    std::string host_info;
    rc = vbm_run(env.runner, VBOX_COMMAND("list hostinfo "), host_info, "host info", false, true, TIME_LIMIT, false);
    // Recorded for a refused version too, since it tells how the host answered and not whether the
    // version is accepted.
    check.ready_answer = vbox_judge_host_info(rc, host_info).ready;
    // A refused version keeps its upgrade message here, because judge_host_info could put its own
    // text in task_message.
    if (check.version_accepted) judge_host_info(rc, host_info, check);
    judge_virtualization(host_info, host, check);
    return check;
}
