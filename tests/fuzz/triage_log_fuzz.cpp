// Fuzz target for tovrel_triage's reading of task logs, which come from
// volunteers' machines and hold what guests and hypervisors wrote: the input
// is a log. The result must name a known cause and quote a line of the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tovrel/triage/triage_log.h"
#include "tovrel/triage/triage_report.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65536) return 0;
    std::string text(reinterpret_cast<const char*>(data), size);
    TRIAGE_RESULT r = triage_log(text);
    if (r.cause < 0 || r.cause >= CAUSE_COUNT || r.runs < 0) abort();
    if (text.find(r.evidence) == std::string::npos) abort();
    triage_json_line("fuzz", r);
    return 0;
}
