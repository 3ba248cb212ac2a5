/*
 * Runs qemu_choose_accel over a table of forced settings, device errors and probe results,
 * checking the accelerator, the reason and the explaining text. The probe is a callback that
 * counts its calls, so the table also pins when a test guest may start: here, only with nothing
 * forced and a device errno of 0.
 */
#include "tovrel/engine/qemu/qemu_accel_choice.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

TEST(QemuAccelChoice, TheEnginesOrderOfQuestions) {
    const struct {
        // "tcg" and "kvm" win before the device counts: "kvm" with ENOENT still gives KVM. "other"
        // is answered just like null.
        const char* forced;
        int device_errno;
        int probe;  // -1: must not run; 0: fails; 1: runs
        const char* probe_output;
        bool kvm;
        QEMU_ACCEL_REASON reason;
        // Probe output is joined into one line: "busy\r\nmore\n" becomes "busy\r more", the last
        // newline dropped.
        const char* why_not;
    } cases[] = {
        {"tcg", 0, -1, "", false, QEMU_ACCEL_REASON::FORCED_TCG, "TOVREL_QEMU_ACCEL=tcg"},
        {"kvm", ENOENT, -1, "", true, QEMU_ACCEL_REASON::FORCED_KVM, ""},
        {nullptr, ENOENT, -1, "", false, QEMU_ACCEL_REASON::DEVICE_MISSING, "/dev/kvm: No such file or directory"},
        {nullptr, EACCES, -1, "", false, QEMU_ACCEL_REASON::DEVICE_REFUSED, "/dev/kvm: Permission denied"},
        {"other", EACCES, -1, "", false, QEMU_ACCEL_REASON::DEVICE_REFUSED, "/dev/kvm: Permission denied"},
        {nullptr, 0, 1, "", true, QEMU_ACCEL_REASON::KVM_RUNS, ""},
        {nullptr, 0, 0, "qemu: failed to initialize kvm: Device or resource busy\r\nmore\n", false,
         QEMU_ACCEL_REASON::PROBE_FAILED, "qemu: failed to initialize kvm: Device or resource busy\r more"},
        {nullptr, 0, 0, "", false, QEMU_ACCEL_REASON::PROBE_FAILED, "a test guest did not run"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why_not);
        int probes = 0;
        QEMU_ACCEL_CHOICE choice = qemu_choose_accel(c.forced, c.device_errno, [&](std::string& output) {
            probes++;
            output = c.probe_output;
            return c.probe == 1;
        });
        EXPECT_EQ(probes, c.probe < 0 ? 0 : 1);
        EXPECT_EQ(choice.kvm, c.kvm);
        EXPECT_EQ(choice.reason, c.reason);
        EXPECT_EQ(choice.why_not, c.why_not);
    }
}

}  // namespace
