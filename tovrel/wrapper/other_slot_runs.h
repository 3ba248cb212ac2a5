// How many runs of the task in a row found a VM of its name in use by a
// twin run of the task in another slot. That VM is never touched while its
// wrapper runs, so the task waits for it a bounded number of runs and then
// ends for good.
//
// File (slot directory): vbox_other_slot_runs.txt, the count as a decimal
// number and a line break; removed by the first run that finds no such VM.
// Thread safety: main thread only; works in the current directory.
#pragma once

constexpr const char* OTHER_SLOT_RUNS_FILE = "vbox_other_slot_runs.txt";
// The run that finds the VM this many times in a row ends the task.
constexpr int OTHER_SLOT_RUNS_MAX = 3;

// Counts this run: the runs in a row, this one included, at most
// OTHER_SLOT_RUNS_MAX. A file that cannot be read counts as none before; one
// that cannot be written is logged and gives OTHER_SLOT_RUNS_MAX, as no
// later run could count.
int count_other_slot_run();
// This run found no VM of another slot: the count starts again.
void clear_other_slot_runs();
