// The system's process list and what is computed from it: the CPU time of
// a process tree, the descendants of a process, and signals to them.
// The list itself comes from the platform file (procinfo_linux.cpp reads
// /proc, procinfo_darwin.cpp runs ps); everything else is shared.
// Thread safety: every function may be called from any thread; a map is
// owned by its caller.
#pragma once

#include <map>
#include <vector>

// One process as the process list shows it.
struct PROCINFO {
    int id = 0;
    int parent_id = 0;
    double swap_bytes = 0;        // virtual size
    double resident_bytes = 0;
    unsigned long page_faults = 0;
    double user_time = 0;         // user plus system CPU seconds
    double kernel_time = 0;       // always 0 from the list
    bool is_platform_process = false;
    bool low_priority = false;
    char command[256] = {};       // the executable's name
    bool counted = false;         // already counted during a tree walk
    std::vector<int> children;

    void clear() { *this = PROCINFO(); }
};

typedef std::map<int, PROCINFO> PROC_MAP;

// Fills `pm` with every process of the system, children filled in.
// Returns 0; ERR_OPENDIR (Linux) or ERR_FOPEN (macOS) when the list cannot
// be read; ERR_FGETS when ps ends before its header line.
int procinfo_setup(PROC_MAP& pm);

// Fills `pm` with `pid` and its descendants only, children filled in, where
// the system can list a process's children directly (Linux); elsewhere with
// every process, as procinfo_setup. Returns procinfo_setup's codes.
int procinfo_tree(int pid, PROC_MAP& pm);

// Fills each entry's `children` with the ids of the entries whose parent it is.
void find_children(PROC_MAP& pm);

// Adds to `pi` the process `pi.id` and those in `other_pids` (when given),
// each with all its descendants, marking them counted and platform
// processes; an entry whose command is `graphics_exec` is marked a platform
// process too.
void procinfo_app(PROCINFO& pi, const std::vector<int>* other_pids, PROC_MAP& pm,
                  const char* graphics_exec);

// Adds the times of the descendants of `parent` to `pi` and raises its sizes
// to the largest among them.
void add_child_totals(PROCINFO& pi, PROC_MAP& pm, PROC_MAP::iterator parent);

// `pi` = the totals of every process that is neither a platform process nor
// low-priority nor the hypervisor's service.
void procinfo_non_zelka(PROCINFO& pi, PROC_MAP& pm);

// CPU seconds of `pid` and all its descendants; 0 when the list cannot be
// read or `pid` is not in it.
double process_tree_cpu_time(int pid);

// CPU seconds (user plus system) of the single process `pid`, read from
// /proc/PID/stat (on macOS from the kernel's task information) without
// listing the other processes; 0 when unreadable.
double linux_cpu_time(int pid);

// Gives every thread of process `pid` the nice value `nice`. On Linux a
// priority set on a process id holds for its main thread only, so each id in
// /proc/PID/task is set; on macOS the process's priority is its threads'.
// Returns 0, also when the system refused (taking a priority back up needs
// privilege); ERR_OPENDIR when the threads cannot be listed.
int set_process_priority(int pid, int nice);

// The process `pid` exists and has not ended: unlike process_exists, a
// process that has ended but whose parent has not yet collected it (a
// zombie) counts as gone. Reads only that process's entry.
bool process_running(int pid);

// Reads one line of "ps -axcopid,ppid,rss,vsz,pagein,time,command" into
// `p`. The time column may be "[[DD-]HH:]MM:SS[.ff]". Returns false for a
// line without all six numbers and a command.
bool parse_ps_line(const char* line, PROCINFO& p);

// Classifies `p` as belonging to the platform: this process, or a command
// naming "zelka" or the screensaver engine (any case).
void set_platform_process(PROCINFO& p);

// `pids` = the descendants of `pid`, depth first (empty when the list cannot
// be read).
void get_descendants(int pid, std::vector<int>& pids);

// True when a non-blocking wait on any of `pids` succeeds (only children of
// this process can count).
bool any_process_exists(const std::vector<int>& pids);

// SIGTERM to each of `pids`.
void kill_all(const std::vector<int>& pids);

// SIGTERM to every descendant of this process when `child_pid` is 0.
// Otherwise SIGTERM to `child_pid`, up to ten checks one second apart for
// the descendants to end, then SIGTERM to those left and to any new ones.
void kill_descendants(int child_pid);

// SIGCONT (`resume`) or SIGSTOP to every descendant of this process.
void suspend_or_resume_descendants(bool resume);
