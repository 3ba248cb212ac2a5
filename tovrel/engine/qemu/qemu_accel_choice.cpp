/*
 * Settles the accelerator by a chain of early returns, so the probe runs only when neither tcg nor
 * kvm is forced and the device is accessible.
 */
#include "tovrel/engine/qemu/qemu_accel_choice.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

QEMU_ACCEL_CHOICE qemu_choose_accel(const char* forced, int device_errno,
                                    const std::function<bool(std::string& output)>& probe) {
    QEMU_ACCEL_CHOICE c;
    if (forced && !strcmp(forced, "tcg")) {
        c.reason = QEMU_ACCEL_REASON::FORCED_TCG;
        c.why_not = "TOVREL_QEMU_ACCEL=tcg";
        return c;
    }
    // Neither device_errno nor the probe is consulted here. Any other text in `forced` falls
    // through as if it were unset.
    if (forced && !strcmp(forced, "kvm")) {
        c.kvm = true;
        c.reason = QEMU_ACCEL_REASON::FORCED_KVM;
        return c;
    }
    if (device_errno != 0) {
        c.reason = device_errno == ENOENT ? QEMU_ACCEL_REASON::DEVICE_MISSING : QEMU_ACCEL_REASON::DEVICE_REFUSED;
        c.why_not = std::string("/dev/kvm: ") + strerror(device_errno);
        return c;
    }
    c.kvm = probe(c.probe_output);
    if (c.kvm) {
        c.reason = QEMU_ACCEL_REASON::KVM_RUNS;
        return c;
    }
    c.reason = QEMU_ACCEL_REASON::PROBE_FAILED;
    // Trailing line ends go first so that they do not become blanks: "a\nb\n" gives "a b".
    std::string why = c.probe_output;
    while (!why.empty() && (why.back() == '\n' || why.back() == '\r')) why.pop_back();
    std::replace(why.begin(), why.end(), '\n', ' ');
    c.why_not = why.empty() ? "a test guest did not run" : why;
    return c;
}
