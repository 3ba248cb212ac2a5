/*
 * Works out CPU time, memory use and descendants from a map of processes, and signals the
 * descendants it finds. The platform's procinfo_setup or procinfo_tree fills the map with the help
 * of the parsing and classifying functions here, and find_children then links the entries so that
 * the tree walks can follow them. The walks share the `counted` mark in each entry and do not
 * reset it, so a later walk over the same map passes over what an earlier one took. procinfo_app
 * also sets the platform marks that procinfo_non_zelka reads, so it has to run first.
 */
#include "lib/procinfo.h"

#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/wait.h>
#include <unistd.h>

#include "lib/util.h"

namespace {

// Tries `word` at each position of `text`. strncasecmp stops at the terminator, so a word longer
// than the remaining text fails to match without reading past it.
bool contains_ignoring_case(const char* text, const char* word) {
    size_t n = strlen(word);
    for (const char* p = text; *p; p++) {
        if (strncasecmp(p, word, n) == 0) return true;
    }
    return false;
}

// Reads "[[DD-]HH:]MM:SS[.ff]" from `p` into `seconds`; returns the end of
// the token, or null when it is not a time.
const char* parse_cpu_time(const char* p, double& seconds) {
    char* end;
    double days = 0;
    double field = strtod(p, &end);
    if (end == p) return nullptr;
    // A dash after the first number makes that number days: "2-03:04:05" gives 2 days and then 3,
    // 4 and 5, so 2 * 86400 + 11045 = 183845 seconds.
    if (*end == '-') {
        days = field;
        p = end + 1;
        field = strtod(p, &end);
        if (end == p) return nullptr;
    }
    double total = field;
    int colons = 0;
    while (*end == ':') {
        p = end + 1;
        field = strtod(p, &end);
        if (end == p) return nullptr;
        // Each colon moves what was read so far up by a factor of 60: "1:02.50" gives 1 * 60 + 2.5
        // = 62.5.
        total = total * 60 + field;
        colons++;
    }
    // A bare number is refused, and `seconds` is left untouched as on the other failures.
    if (colons == 0) return nullptr;
    seconds = days * 86400 + total;
    return end;
}

}  // namespace

void set_platform_process(PROCINFO& p) {
    // Needs `id` and `command` filled in. It assigns the flag rather than adding to it, so running
    // it after procinfo_app would wipe the marks made there.
    p.is_platform_process = p.id == static_cast<int>(getpid()) ||
                            contains_ignoring_case(p.command, "zelka") ||
                            contains_ignoring_case(p.command, "screensaverengine");
}

bool parse_ps_line(const char* line, PROCINFO& p) {
    p.clear();
    long rss_kb, vsize_kb;
    int consumed = 0;
    // %n is not counted in sscanf's result, so 5 means every number was read, and `consumed` then
    // tells where the time column begins.
    if (sscanf(line, "%d%d%ld%ld%lu%n", &p.id, &p.parent_id, &rss_kb, &vsize_kb,
               &p.page_faults, &consumed) != 5) {
        return false;
    }
    const char* q = line + consumed;
    while (*q == ' ' || *q == '\t') q++;
    q = parse_cpu_time(q, p.user_time);
    if (q == nullptr || (*q != ' ' && *q != '\t')) return false;
    while (*q == ' ' || *q == '\t') q++;
    // The command runs to the end of the line because a name may contain blanks; a longer one is
    // cut to fit the array.
    size_t n = strcspn(q, "\r\n");
    if (n == 0) return false;
    if (n > sizeof(p.command) - 1) n = sizeof(p.command) - 1;
    memcpy(p.command, q, n);
    p.command[n] = 0;
    // ps gives sizes in units of 1024 bytes. The double factor makes the product floating point,
    // so a large size cannot overflow a long.
    p.resident_bytes = rss_kb * 1024.0;
    p.swap_bytes = vsize_kb * 1024.0;
    return true;
}

void find_children(PROC_MAP& pm) {
    // Emptying the lists first lets the function run again on the same map without listing a child
    // twice.
    for (auto& entry : pm) entry.second.children.clear();
    for (auto& entry : pm) {
        auto parent = pm.find(entry.second.parent_id);
        // An entry that names itself as parent is left out, since it would be its own descendant.
        // One whose parent is not in the map becomes nobody's child.
        if (parent != pm.end() && parent->first != entry.first) {
            parent->second.children.push_back(entry.first);
        }
    }
}

void add_child_totals(PROCINFO& pi, PROC_MAP& pm, PROC_MAP::iterator parent) {
    for (int child_id : parent->second.children) {
        auto child = pm.find(child_id);
        if (child == pm.end()) continue;
        PROCINFO& p = child->second;
        if (p.counted) return;  // guards against a cycle of parent ids
        pi.user_time += p.user_time;
        pi.kernel_time += p.kernel_time;
        // Marked before the recursion, so that a loop of parent ids comes back to an entry already
        // counted and stops.
        p.counted = true;
        // Times add up, but sizes take the largest: with `pi` at 100 MB, children of 300 MB and
        // 200 MB leave it at 300 MB.
        if (p.swap_bytes > pi.swap_bytes) pi.swap_bytes = p.swap_bytes;
        if (p.resident_bytes > pi.resident_bytes) pi.resident_bytes = p.resident_bytes;
        p.is_platform_process = true;
        add_child_totals(pi, pm, child);
    }
}

// `pi` is not reset, so the totals are added to what the caller left in it. Page faults are not
// summed here.
void procinfo_app(PROCINFO& pi, const std::vector<int>* other_pids, PROC_MAP& pm,
                  const char* graphics_exec) {
    for (auto it = pm.begin(); it != pm.end(); ++it) {
        PROCINFO& p = it->second;
        bool wanted = p.id == pi.id;
        if (!wanted && other_pids != nullptr) {
            for (int id : *other_pids) wanted = wanted || id == p.id;
        }
        // An entry already counted as a descendant of an earlier one is in
        // the totals once already.
        if (wanted && !p.counted) {
            pi.user_time += p.user_time;
            pi.kernel_time += p.kernel_time;
            pi.swap_bytes += p.swap_bytes;
            pi.resident_bytes += p.resident_bytes;
            p.counted = true;
            p.is_platform_process = true;
            // The whole subtree is counted before the loop moves on, so a wanted process further
            // along that descends from this one is skipped.
            add_child_totals(pi, pm, it);
        }
        // Changes only the classification, not the totals; the command must match exactly,
        // including case.
        if (graphics_exec != nullptr && strcmp(p.command, graphics_exec) == 0) {
            p.is_platform_process = true;
        }
    }
}

void procinfo_non_zelka(PROCINFO& pi, PROC_MAP& pm) {
    // Only the totals and the child list are reset; the other fields of `pi` keep their values.
    pi.swap_bytes = 0;
    pi.resident_bytes = 0;
    pi.page_faults = 0;
    pi.user_time = 0;
    pi.kernel_time = 0;
    pi.children.clear();
    for (auto& entry : pm) {
        const PROCINFO& p = entry.second;
        // Relies on the marks left by set_platform_process and procinfo_app. Unlike in the tree
        // walk, the sizes of the remaining processes are summed.
        if (p.is_platform_process || p.low_priority) continue;
        if (strstr(p.command, "VBoxSVC") || strstr(p.command, "VBoxXPCOMIPCD")) continue;
        pi.user_time += p.user_time;
        pi.kernel_time += p.kernel_time;
        pi.swap_bytes += p.swap_bytes;
        pi.resident_bytes += p.resident_bytes;
        pi.page_faults += p.page_faults;
    }
}

double process_tree_cpu_time(int pid) {
    PROC_MAP pm;
    if (procinfo_tree(pid, pm) != 0) return 0;
    PROCINFO pi;
    // `pi.id` is what procinfo_app looks for; if no entry has it, nothing is added and the result
    // is 0.
    pi.id = pid;
    procinfo_app(pi, nullptr, pm, nullptr);
    return pi.user_time + pi.kernel_time;
}

namespace {

// Each id is stored before its own children, so a parent comes ahead of its descendants in `pids`.
void collect_descendants(PROC_MAP& pm, PROC_MAP::iterator parent, std::vector<int>& pids) {
    for (int child_id : parent->second.children) {
        auto child = pm.find(child_id);
        if (child == pm.end() || child->second.counted) continue;
        child->second.counted = true;
        pids.push_back(child_id);
        collect_descendants(pm, child, pids);
    }
}

}  // namespace

void get_descendants(int pid, std::vector<int>& pids) {
    pids.clear();
    PROC_MAP pm;
    if (procinfo_setup(pm) != 0) return;
    auto root = pm.find(pid);
    if (root == pm.end()) return;
    // Marking the root keeps a loop of parent ids from listing it among its own descendants; it is
    // not added to `pids` itself.
    root->second.counted = true;
    collect_descendants(pm, root, pids);
}

bool any_process_exists(const std::vector<int>& pids) {
    for (int pid : pids) {
        int status;
        // waitpid gives 0 for a running child, its id once it has ended, and -1 for a process that
        // is not a child. An ended child is collected here, so it counts one last time and the
        // next call gets -1. Zero and negative ids would mean groups of children and are skipped.
        if (pid > 0 && waitpid(pid, &status, WNOHANG) >= 0) return true;
    }
    return false;
}

void kill_all(const std::vector<int>& pids) {
    for (int pid : pids) {
        // kill treats 0 and negative ids as process groups or as all processes, so only positive
        // ids get through.
        if (pid > 0) kill(pid, SIGTERM);
    }
}

void kill_descendants(int child_pid) {
    std::vector<int> descendants;
    // Listed before any signal is sent: once a process ends, its children get another parent and
    // can no longer be reached from here.
    get_descendants(static_cast<int>(getpid()), descendants);
    if (child_pid == 0) {
        kill_all(descendants);
        return;
    }
    if (child_pid > 0) kill(child_pid, SIGTERM);
    for (int i = 0; i < 10; i++) {
        if (!any_process_exists(descendants)) return;
        zelka_sleep(1);
    }
    // The first list is signalled again before it is overwritten, since it may hold processes that
    // a new walk no longer reaches; the new walk adds those started meanwhile.
    kill_all(descendants);
    get_descendants(static_cast<int>(getpid()), descendants);
    kill_all(descendants);
}

void suspend_or_resume_descendants(bool resume) {
    std::vector<int> descendants;
    // The list leaves out the calling process, so it does not stop itself.
    get_descendants(static_cast<int>(getpid()), descendants);
    for (int pid : descendants) suspend_or_resume_process(pid, resume);
}
