// Fuzz target for the job description reader: the input is the slot's
// vbox_job.xml. Whatever the file holds, the parse ends, and every port rule
// it yields is a single rule (consecutive ranges are expanded), and the
// engine it names is one the wrapper knows.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tests/fuzz/fuzz_slot.h"
#include "tovrel/wrapper/vboxjob.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65536 || !fuzz_slot::enter()) return 0;
    if (!fuzz_slot::put_file("vbox_job.xml", data, size)) return 0;
    VBOX_JOB job;
    job.parse();
    if (job.hypervisor != "virtualbox" && job.hypervisor != "qemu" && job.hypervisor != "auto") abort();
    for (const VBOX_PORT_FORWARD& pf : job.port_forwards) {
        if (pf.nports != 0) abort();
    }
    job.clear();
    if (!job.port_forwards.empty() || !job.intermediate_uploads.empty()) abort();
    return 0;
}
