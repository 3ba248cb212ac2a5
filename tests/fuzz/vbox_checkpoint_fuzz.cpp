// Fuzz target for the checkpoint reader: the input is the slot's
// vbox_checkpoint.xml. The times read are never negative or no number, and
// the record read is written and read back: once written, a checkpoint reads
// back as the same record every time.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "tests/fuzz/fuzz_slot.h"
#include "tovrel/wrapper/vboxcheckpoint.h"

namespace {

bool same(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

bool same(const VBOX_CHECKPOINT& a, const VBOX_CHECKPOINT& b) {
    return same(a.elapsed_time, b.elapsed_time) && same(a.cpu_time, b.cpu_time) &&
           a.webapi_port == b.webapi_port && a.remote_desktop_port == b.remote_desktop_port;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65536 || !fuzz_slot::enter()) return 0;
    if (!fuzz_slot::put_file("vbox_checkpoint.xml", data, size)) return 0;
    VBOX_CHECKPOINT first;
    first.parse();
    if (!(first.elapsed_time >= 0 && first.cpu_time >= 0)) abort();
    if (first.write()) return 0;
    VBOX_CHECKPOINT second;
    if (second.parse() != 0) abort();
    if (second.write() != 0) abort();
    VBOX_CHECKPOINT third;
    if (third.parse() != 0 || !same(second, third)) abort();
    return 0;
}
