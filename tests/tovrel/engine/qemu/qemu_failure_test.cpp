/*
 * Checks the four functions that look for a known failure in the text of QEMU or a guest: KVM
 * missing, KVM busy, host out of memory and guest panic. One table of sample texts feeds both
 * tests, first alone and then between unrelated lines. Each text is put to all four functions, so
 * a match by the wrong one fails just as a missed match does. The rows that expect NOTHING hold
 * near misses, such as a guest's own memory trouble.
 */
#include "tovrel/engine/qemu/qemu_failure.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The failures exclude each other, so a text has one value. "failed to initialize kvm" alone does
// not settle it: followed by "No such file or directory" it is KVM_MISSING, by "Device or resource
// busy" it is KVM_BUSY.
enum SHOWS { NOTHING, KVM_MISSING, KVM_BUSY, OUT_OF_MEMORY, GUEST_PANIC };

// One sample and its verdict. To cover a new message, add a row; both tests pick it up.
struct CASE {
    const char* how;  // how the text was had from QEMU 7.2 or the guest
    std::string text;
    // The one function that must say yes; the other three must say no, and with NOTHING all four
    // must.
    SHOWS shows;
};

// The texts as QEMU and the test guest print them.
const std::vector<CASE> cases = {
    {"-accel kvm without /dev/kvm",
     "Could not access KVM kernel module: No such file or directory\n"
     "qemu-system-x86_64: -accel kvm: failed to initialize kvm: No such file or directory\n",
     KVM_MISSING},
    {"-accel kvm as a user without access",
     "Could not access KVM kernel module: Permission denied\n"
     "qemu-system-x86_64: -accel kvm: failed to initialize kvm: Permission denied\n",
     KVM_MISSING},
    {"-enable-kvm without /dev/kvm, the first line only", "Could not access KVM kernel module: No such file or directory\n",
     KVM_MISSING},
    {"-machine accel=kvm without /dev/kvm, the last line only",
     "qemu-system-x86_64: failed to initialize kvm: No such file or directory\n", KVM_MISSING},
    {"/dev/kvm that is another device",
     "kvm version too old\nqemu-system-x86_64: -accel kvm: failed to initialize kvm: Inappropriate ioctl for device\n",
     KVM_MISSING},
    {"KVM_CREATE_VM refused: another hypervisor holds VT-x",
     "ioctl(KVM_CREATE_VM) failed: 16 Device or resource busy\n"
     "qemu-system-x86_64: -accel kvm: failed to initialize kvm: Device or resource busy\n",
     KVM_BUSY},
    {"the busy reason alone", "qemu-system-x86_64: failed to initialize kvm: Device or resource busy", KVM_BUSY},
    {"the ioctl line alone", "ioctl(KVM_CREATE_VM) failed: 16 Device or resource busy\n", KVM_BUSY},
    {"-m 999999", "qemu-system-x86_64: cannot set up guest memory 'pc.ram': Cannot allocate memory\n", OUT_OF_MEMORY},
    {"a memory backend", "qemu-system-x86_64: cannot set up guest memory 'm0': Cannot allocate memory\n", OUT_OF_MEMORY},
    {"the firmware tables under ulimit -v",
     "qemu-system-x86_64: cannot set up guest memory '/rom@etc/acpi/tables': Cannot allocate memory\n", OUT_OF_MEMORY},
    {"the emulator's code buffer under ulimit -v",
     "qemu-system-x86_64: -accel tcg: allocate 1073741824 bytes for jit buffer: Cannot allocate memory\n", OUT_OF_MEMORY},
    {"GLib's allocation under ulimit -v",
     "qemu-system-x86_64: GLib: ../../../glib/gmem.c:207: failed to allocate 53248 bytes\n", OUT_OF_MEMORY},
    {"the guest's panic on the serial console",
     "guest: panicking\r\n[    9.871] sysrq: Trigger a crash\r\n"
     "[    9.873] Kernel panic - not syncing: sysrq triggered crash\r\n",
     GUEST_PANIC},
    {"the kernel's line without a time stamp", "Kernel panic - not syncing: Attempted to kill init!\n", GUEST_PANIC},
    // A guest's programs may print these words: only the kernel's line counts.
    {"the event's name on the console", "GUEST_PANICKED", NOTHING},
    {"the panic text echoed by a script", "guest: scenario 'log Kernel panic - not syncing'\r\n", NOTHING},
    {"the panic text inside a kernel line", "[    3.1] test: Kernel panic - not syncing is expected\r\n", NOTHING},
    // Texts that must not be taken for these failures.
    {"a clean boot", "guest: scenario done, idling\r\n", NOTHING},
    {"the guest's own memory", "[  12.5] Out of memory: Killed process 312 (worker)\r\n", NOTHING},
    {"the guest's application", "guest: cannot allocate memory for frame 12\r\n", NOTHING},
    {"an allocation message that is not GLib's", "worker: failed to allocate 100 bytes\nGLib: warning\n", NOTHING},
    {"another event", "GUEST_PANICKED_LATER GUEST_CRASHLOADED_X", NOTHING},
    {"KVM's runtime trouble is not its absence", "KVM internal error. Suberror: 1\nemulation failure\n", NOTHING},
    {"an empty text", "", NOTHING},
};

// Comparing with == checks both directions at once. For a KVM_BUSY row the second line expects
// true and the other three expect false.
TEST(QemuFailure, RealTextsAreClassified) {
    for (const CASE& c : cases) {
        EXPECT_EQ(qemu_shows_kvm_missing(c.text), c.shows == KVM_MISSING) << c.how;
        EXPECT_EQ(qemu_shows_kvm_busy(c.text), c.shows == KVM_BUSY) << c.how;
        EXPECT_EQ(qemu_shows_out_of_memory(c.text), c.shows == OUT_OF_MEMORY) << c.how;
        EXPECT_EQ(qemu_shows_guest_panic(c.text), c.shows == GUEST_PANIC) << c.how;
    }
}

TEST(QemuFailure, TextsAreFoundAmongOtherLines) {
    // Ends in a newline so that the sample still starts a line. The panic row without a time stamp
    // depends on that, since the same words further inside a line do not count.
    const std::string before = "qemu-system-x86_64: warning: host doesn't support requested feature\n";
    // Starts with a newline because some samples have none at their end, such as "the busy reason
    // alone"; without it "guest: count 3" would run into their last word.
    const std::string after = "\nguest: count 3\n";
    for (const CASE& c : cases) {
        // The verdicts stay those of the bare text, so the added lines must not match anything
        // themselves. The empty sample checks just that: it leaves the two surrounding lines and
        // still expects NOTHING.
        std::string text = before + c.text + after;
        EXPECT_EQ(qemu_shows_kvm_missing(text), c.shows == KVM_MISSING) << c.how;
        EXPECT_EQ(qemu_shows_kvm_busy(text), c.shows == KVM_BUSY) << c.how;
        EXPECT_EQ(qemu_shows_out_of_memory(text), c.shows == OUT_OF_MEMORY) << c.how;
        EXPECT_EQ(qemu_shows_guest_panic(text), c.shows == GUEST_PANIC) << c.how;
    }
}

}  // namespace
