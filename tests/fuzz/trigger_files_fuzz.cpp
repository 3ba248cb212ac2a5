// Fuzz target for the guest's trigger files: the input is written as the
// progress, completion and temporary-exit files in shared/. The progress read
// is always within 0..1, the completion status is 0 or 1, and the message
// holds what follows the second line, on one line with no control byte.
// Two looks the settle time apart, on a clock of the target's own, make it
// count as complete whatever its first line.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <sys/stat.h>

#include "tests/fuzz/fuzz_slot.h"
#include "tovrel/engine/vbox/vbox_vboxmanage.h"
#include "tovrel/wrapper/trigger_files.h"

namespace {

double fuzz_now = 0;
double fuzz_clock() { return fuzz_now; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65536 || !fuzz_slot::enter()) return 0;
    mkdir("shared", 0700);
    if (!fuzz_slot::put_file("shared/trigger", data, size)) return 0;
    vboxmanage::VBOX_VM vm;
    vm.fraction_done_filename = "trigger";
    vm.completion_trigger_file = "trigger";
    vm.temporary_exit_trigger_file = "trigger";

    double fraction = -1;
    if (!read_fraction_done(fraction, vm)) abort();
    if (!(fraction >= 0 && fraction <= 1)) abort();

    unsigned long status = 7;
    bool notice = false;
    std::string message;
    trigger_clock = fuzz_clock;
    forget_trigger_looks();
    fuzz_now = 0;
    completion_file_exists(vm);
    fuzz_now = TRIGGER_SETTLE_SECONDS;
    if (!completion_file_exists(vm)) abort();
    read_completion_file_info(status, notice, message, vm);
    // Control bytes come out written as text, at most four characters each.
    if (status > 1 || message.size() > 4 * size) abort();
    for (unsigned char c : message) {
        if (c < 0x20 && c != '\t') abort();
    }

    int delay = -1;
    std::string temp_message;
    read_temporary_exit_file_info(delay, notice, temp_message, vm);
    if (temp_message != message) abort();
    return 0;
}
