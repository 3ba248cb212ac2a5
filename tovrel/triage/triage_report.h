// The reports of tovrel_triage: the table of causes, the list with one line
// per file, and one JSON object per file.
// Thread safety: reentrant.
#pragma once

#include "tovrel/triage/triage_log.h"

#include <cstddef>
#include <string>
#include <vector>

// Counts of files per cause, for the table. Files that are not task logs
// are counted apart, so the shares cover tasks only.
struct TRIAGE_TALLY {
    size_t count[CAUSE_COUNT] = {};
    size_t total = 0;
    size_t not_task_logs = 0;

    void add(TRIAGE_CAUSE cause) {
        count[cause]++;
        total++;
    }
    void add(const TRIAGE_RESULT& result) {
        if (result.task_log) {
            add(result.cause);
        } else {
            not_task_logs++;
        }
    }
};

// What the breakdowns keep of one task's log.
struct TRIAGE_ENTRY {
    TRIAGE_CAUSE cause;
    std::string version, host_os, day;  // empty when the log does not show them
};

// The entry of a task log.
TRIAGE_ENTRY triage_entry(const TRIAGE_RESULT& result);

// What a breakdown groups the tasks by.
enum TRIAGE_KEY { KEY_VERSION, KEY_OS, KEY_DAY };

// The key's name on the command line ("version", "os", "day"); false when
// `name` is none of them.
bool triage_key(const std::string& name, TRIAGE_KEY& key);

// The value of one group, and its counts.
struct TRIAGE_GROUP {
    std::string value;  // empty for the tasks whose logs do not show it
    TRIAGE_TALLY tally;
};

// The entries grouped by `key`: versions and days in their order (older
// first), host systems the most frequent first; the group without a value
// last.
std::vector<TRIAGE_GROUP> triage_groups(const std::vector<TRIAGE_ENTRY>& entries, TRIAGE_KEY key);

// The label of a group's value in the reports.
std::string triage_group_label(const TRIAGE_GROUP& group);

// The causes seen in `tally`, the most frequent first.
std::vector<TRIAGE_CAUSE> triage_causes_seen(const TRIAGE_TALLY& tally);

// The table: one row per cause seen (cause, tasks, share, advice), the most
// frequent first, then the total, and the count of files that are not task
// logs when there are any.
std::string triage_table(const TRIAGE_TALLY& tally);

// The table broken down by `key`: for each group its rows (cause, tasks,
// share of the group), then the total.
std::string triage_breakdown(const std::vector<TRIAGE_ENTRY>& entries, const TRIAGE_TALLY& tally, TRIAGE_KEY key);

// "CAUSE FILE" and a line end; "not_a_task_log FILE" for a file that is not
// a task log. Control bytes and backslashes in the name are escaped ("\n",
// "\t", "\xNN", "\\"), so every file is one line.
std::string triage_list_line(const std::string& file, const TRIAGE_RESULT& result);

// One JSON object and a line end, with the fields file, cause, status,
// hypervisor_version, host_os, runs, started, ended, message and evidence;
// what the log does not show is null. The cause of a file that is not a
// task log is "not_a_task_log". Bytes that are not UTF-8 become U+FFFD.
std::string triage_json_line(const std::string& file, const TRIAGE_RESULT& result);

// `s` with the bytes that are not UTF-8 replaced by U+FFFD.
std::string triage_utf8(const std::string& s);
