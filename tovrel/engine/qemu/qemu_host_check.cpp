/*
 * Builds the report on whether this host can run QEMU tasks, from facts and callables that are
 * passed in. It goes from the emulator to its version, the disk tool and then the accelerator; a
 * missing emulator or version ends it early, while a missing disk tool is recorded and the check
 * goes on. kvm_problem turns the accelerator choice into either a description or a reason with a
 * fix, and the job's permission for emulation decides whether that reason becomes a note or a
 * problem.
 */
#include "tovrel/engine/qemu/qemu_host_check.h"

#include <cerrno>
#include <cstdlib>

#include "tovrel/common/program_search.h"
#include "tovrel/engine/qemu/qemu_accel_choice.h"
#include "tovrel/engine/qemu/qemu_failure.h"
#include "tovrel/engine/qemu/qemu_host.h"

namespace {

const char* const INSTALL = "install QEMU (on Debian or Ubuntu: apt-get install qemu-system-x86 qemu-utils)";

// Skips leading blank space and blank lines; text of blanks alone gives an empty string, which the
// callers test before they quote it in parentheses.
std::string first_line(const std::string& text) {
    size_t start = text.find_first_not_of(" \t\r\n");
    if (start == std::string::npos) return "";
    size_t end = text.find_first_of("\r\n", start);
    return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// Why KVM cannot be used and what to do, as the engine decides it (the
// same choice); empty reason when it can.
// `put_off` gets the reason of the temporary exit start-up makes for it, if
// it makes one.
CHECK_PROBLEM kvm_problem(const QEMU_CHECK_ENV& env, const HOST_FACTS& host, const std::string& program,
                          std::string& accel, std::string& put_off) {
    // States the device's condition as an error number; absence is tested first, so a missing node
    // is ENOENT whatever accessible says.
    int device_errno = !host.kvm.exists ? ENOENT : !host.kvm.accessible ? EACCES : 0;
    // The probe is passed as a callable, so a test guest starts here just when the choice calls
    // it.
    QEMU_ACCEL_CHOICE choice = qemu_choose_accel(env.forced_accel, device_errno, [&env, &program](std::string& output) {
        return env.kvm_usable(program, output);
    });
    std::string said = first_line(choice.probe_output);
    // Joining the node's group helps only where that group may use it, and
    // the group root is never one to join.
    bool join = host.kvm.group_rw && !host.kvm.group.empty() && host.kvm.group != "root";
    // The two KVM cases fill accel and return an empty reason, which the caller takes as success.
    // A failed probe leaves the switch, because its output decides the answer.
    switch (choice.reason) {
    case QEMU_ACCEL_REASON::KVM_RUNS: accel = "KVM (a test guest ran)"; return {};
    case QEMU_ACCEL_REASON::FORCED_KVM: accel = "KVM (TOVREL_QEMU_ACCEL=kvm: not tried)"; return {};
    case QEMU_ACCEL_REASON::FORCED_TCG:
        return {"this host's TOVREL_QEMU_ACCEL=tcg keeps QEMU off KVM", "unset TOVREL_QEMU_ACCEL to let tovrel try KVM"};
    case QEMU_ACCEL_REASON::DEVICE_MISSING:
        // Inside a VM the remedy lies with the outer hypervisor, so in_vm is tested before vtx.
        return {"/dev/kvm does not exist",
                host.in_vm  ? "turn on nested VT-x/AMD-V for this machine in the hypervisor that runs it"
                : !host.vtx ? "enable VT-x/AMD-V in the computer's firmware (BIOS/UEFI) settings, then load KVM "
                              "(modprobe kvm_intel or kvm_amd)"
                            : "load KVM: modprobe kvm_intel (or kvm_amd)"};
    case QEMU_ACCEL_REASON::DEVICE_REFUSED:
        if (join) {
            return {"/dev/kvm is not usable by this user", "join the group " + host.kvm.group + " (sudo usermod -aG " +
                                                                 host.kvm.group + " USER), then log in again"};
        }
        return {"/dev/kvm is not usable by this user, and its group" +
                    (host.kvm.group.empty() ? std::string() : " (" + host.kvm.group + ")") + " may not use it either",
                "have /dev/kvm owned by the group kvm with mode 0660 (the udev rule of the distribution's QEMU or "
                "KVM package does this), then join kvm (sudo usermod -aG kvm USER) and log in again"};
    case QEMU_ACCEL_REASON::PROBE_FAILED: break;
    }
    // Looks at the whole probe output, not just its first line, and goes before the general
    // answer. put_off is set in this case alone.
    if (qemu_shows_kvm_busy(choice.probe_output)) {
        put_off = "Forign VM Hypervisor locked hardware acceleration features.";
        return {"KVM is busy: another hypervisor holds VT-x/AMD-V (" + said + ")",
                "stop the other hypervisor's VMs (VirtualBox's among them) while tasks run"};
    }
    return {"a test guest did not run under KVM" + (said.empty() ? std::string() : " (" + said + ")"),
            host.in_vm ? "turn on nested VT-x/AMD-V for this machine in the hypervisor that runs it"
                       : "check that the KVM module loads cleanly (dmesg), or reboot the host"};
}

}  // namespace

QEMU_CHECK_ENV qemu_check_env() {
    QEMU_CHECK_ENV env;
    env.path = path_folders(getenv("PATH"));
    // getenv's pointer is kept, not a copy, so the environment must stay unchanged while env is in
    // use.
    env.forced_accel = getenv("TOVREL_QEMU_ACCEL");
    env.find = qemu_find_program;
    env.version = [](const std::string& program, std::string& version) {
        std::string display;
        return qemu_version(program, 10, version, display);
    };
    env.kvm_usable = qemu_kvm_usable;
    return env;
}

ENGINE_CHECK qemu_host_check(const QEMU_CHECK_ENV& env, const HOST_FACTS& host, bool allow_emulation) {
    ENGINE_CHECK check;
    check.engine = "qemu";
    check.program = QEMU_PROGRAM;
    check.looked_in = env.path;
    check.found = env.find(QEMU_PROGRAM, check.path);
    if (!check.found) {
        check.problems.push_back({std::string(QEMU_PROGRAM) + " was not found on PATH", INSTALL});
        return check;
    }
    check.ready_answer = true;
    int rc = env.version(check.path, check.version);
    if (rc) {
        // Clears what a failed call may have left, so the report shows no version.
        check.version.clear();
        check.problems.push_back({"'" + check.path + " --version' did not give a version", "reinstall QEMU"});
        return check;
    }
    check.version_accepted = true;
    std::string img;
    // Does not return: the accelerator is still examined, so one run can report both problems.
    if (!env.find(QEMU_IMG_PROGRAM, img)) {
        check.problems.push_back({std::string(QEMU_IMG_PROGRAM) + " (which converts the task's disk) was not found on PATH",
                                  "install it (on Debian or Ubuntu: apt-get install qemu-utils)"});
    }
    std::string accel, put_off;
    CHECK_PROBLEM kvm = kvm_problem(env, host, check.path, accel, put_off);
    if (kvm.reason.empty()) {
        check.settings.push_back({"accelerator", accel});
    } else if (allow_emulation) {
        // put_off is dropped on this path: even with KVM busy the job can run, so the reason
        // becomes a note.
        check.settings.push_back({"accelerator", "software emulation (the job allows it)"});
        check.notes.push_back({kvm.reason + ": the guest runs under software emulation, 10-50 times slower", kvm.fix});
    } else {
        check.settings.push_back({"accelerator", "none"});
        check.problems.push_back(kvm);
        // Empty unless KVM was found busy; a forced tcg, for example, gives a problem with no
        // message.
        check.task_message = put_off;
        check.notes.push_back({"without KVM only jobs that allow it (<qemu_allow_emulation/>) run, under software "
                               "emulation, 10-50 times slower",
                               kvm.fix});
    }
    return check;
}
