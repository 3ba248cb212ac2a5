// The reports of tovrel_triage: the table of causes, the list with one line
// per file, and one JSON object per file.
// Thread safety: reentrant.
#pragma once

#include "tovrel/triage_log.h"

#include <cstddef>
#include <string>

// Counts of files per cause, for the table.
struct TRIAGE_TALLY {
    size_t count[CAUSE_COUNT] = {};
    size_t total = 0;

    void add(TRIAGE_CAUSE cause) {
        count[cause]++;
        total++;
    }
};

// The table: one row per cause seen (cause, tasks, share, advice), the most
// frequent first, then the total.
std::string triage_table(const TRIAGE_TALLY& tally);

// "CAUSE FILE" and a line end.
std::string triage_list_line(const std::string& file, const TRIAGE_RESULT& result);

// One JSON object and a line end, with the fields file, cause, status,
// hypervisor_version, host_os, runs and evidence; what the log does not show
// is null. Bytes that are not UTF-8 become U+FFFD.
std::string triage_json_line(const std::string& file, const TRIAGE_RESULT& result);
