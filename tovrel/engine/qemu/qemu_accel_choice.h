// How the QEMU engine picks its accelerator, for the engine's start and for
// `tovrel --check` alike: the host's own choice (TOVREL_QEMU_ACCEL=tcg or
// kvm) when set, else none without a /dev/kvm this user may use, else KVM
// when a test guest runs under it (qemu_kvm_usable).
// Thread safety: reentrant (the probe decides for itself).
#pragma once

#include <functional>
#include <string>

enum class QEMU_ACCEL_REASON {
    KVM_RUNS,        // the test guest ran under KVM
    FORCED_KVM,      // TOVREL_QEMU_ACCEL=kvm: KVM, not tried
    FORCED_TCG,      // TOVREL_QEMU_ACCEL=tcg
    DEVICE_MISSING,  // no /dev/kvm
    DEVICE_REFUSED,  // /dev/kvm is there but not for this user
    PROBE_FAILED,    // the test guest did not run under KVM
};

struct QEMU_ACCEL_CHOICE {
    bool kvm = false;
    QEMU_ACCEL_REASON reason = QEMU_ACCEL_REASON::PROBE_FAILED;
    std::string why_not;       // one line for the log when KVM is not taken
    std::string probe_output;  // what QEMU printed in the test, when it ran
};

// `forced` is TOVREL_QEMU_ACCEL (null when unset); `device_errno` is 0 when
// this user may read and write /dev/kvm, else the error of that access;
// `probe` runs the test guest and fills what QEMU printed.
QEMU_ACCEL_CHOICE qemu_choose_accel(const char* forced, int device_errno,
                                    const std::function<bool(std::string& output)>& probe);
