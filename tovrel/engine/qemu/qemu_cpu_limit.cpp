/*
 * Holds a process to a share of CPU time, by a control group's quota or by a thread that sends
 * SIGSTOP and SIGCONT. Calls to set first release any other process, then adjust the method in
 * force or choose one; method_ records the choice, and lift undoes that method. The places for a
 * control group come from matching the mounts in mountinfo with this process's own group path. The
 * duty cycle's thread shares run_percent_, stop_ and wake_now_ with the caller under mutex_, and
 * is joined before its limit counts as lifted.
 */
#include "tovrel/engine/qemu/qemu_cpu_limit.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <cstring>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "lib/error_numbers.h"
#include "lib/util.h"
#include "tovrel/wrapper/vboxlogging.h"

namespace {

const int CFS_PERIOD_US = 100000;
// remove_stale_groups_in reads the pid back from what follows this prefix, so apply_cgroup has to
// build its names in the same form.
const char* const GROUP_PREFIX = "tovrel-qemu-";

struct CGROUP_PLACE {
    std::string dir;  // this process's own group in the hierarchy
    bool v2;
};

// Files of /proc and of control groups report no size: read to the end.
std::string read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// mountinfo writes blanks, tabs, line breaks and backslashes as \ooo.
std::string unescape(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        // A first digit of at most 3 keeps the value within a byte: "\040" gives 0 * 64 + 4 * 8 +
        // 0 = 32, a blank.
        if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3') {
            out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
            i += 3;
        } else {
            out += s[i];
        }
    }
    return out;
}

// Whole items are compared, so "cpuset" or "cpuacct" does not pass for "cpu".
bool has_item(const std::string& list, const std::string& item) {
    std::stringstream in(list);
    std::string part;
    while (std::getline(in, part, ',')) {
        if (part == item) return true;
    }
    return false;
}

// `word` among the blank-separated words of `text`.
bool has_word(const std::string& text, const std::string& word) {
    std::stringstream in(text);
    std::string w;
    while (in >> w) {
        if (w == word) return true;
    }
    return false;
}

// This process's path in the v2 hierarchy ("0::/path") or in the v1
// hierarchy that has the cpu controller ("N:cpu,cpuacct:/path").
bool own_group(const std::string& cgroup_file, bool v2, std::string& path) {
    std::stringstream in(read_all(cgroup_file));
    std::string line;
    while (std::getline(in, line)) {
        // Only the first two colons split the line, so the path may hold colons itself:
        // "4:cpu,cpuacct:/a" gives the controllers "cpu,cpuacct" and the path "/a".
        size_t a = line.find(':');
        size_t b = a == std::string::npos ? a : line.find(':', a + 1);
        if (b == std::string::npos) continue;
        std::string controllers = line.substr(a + 1, b - a - 1);
        bool match = v2 ? line.compare(0, a, "0") == 0 && controllers.empty() : has_item(controllers, "cpu");
        if (match) {
            path = line.substr(b + 1);
            return !path.empty() && path[0] == '/';
        }
    }
    return false;
}

// The folders of this process's own group, v2 before v1.
std::vector<CGROUP_PLACE> own_places(const QEMU_CGROUP_SOURCES& sources) {
    std::vector<CGROUP_PLACE> v2, v1;
    std::stringstream in(read_all(sources.mountinfo));
    std::string line;
    while (std::getline(in, line)) {
        std::stringstream fields(line);
        std::vector<std::string> f;
        std::string field;
        while (fields >> field) f.push_back(field);
        size_t dash = 0;
        while (dash < f.size() && f[dash] != "-") dash++;
        // The number of optional fields before "-" varies, so the type and the options are counted
        // from the dash. The check also guarantees that f[3], the root, and f[4], the mount point,
        // lie before it.
        if (dash < 5 || dash + 3 >= f.size()) continue;
        const std::string& type = f[dash + 1];
        bool is_v2 = type == "cgroup2";
        if (!is_v2 && !(type == "cgroup" && has_item(f[dash + 3], "cpu"))) continue;
        std::string path;
        if (!own_group(sources.cgroup, is_v2, path)) continue;
        // The mount shows the hierarchy from its root on.
        std::string root = unescape(f[3]);
        // With the root "/box" and the path "/box/vm", "/vm" is left to append to the mount point.
        if (root != "/" && path.compare(0, root.size(), root) == 0) path = path.substr(root.size());
        std::string dir = unescape(f[4]) + (path == "/" ? "" : path);
        // A v2 hierarchy can be mounted while the cpu controller is not available in it, as when a
        // v1 hierarchy holds that controller.
        if (is_v2 && !has_word(read_all(dir + "/cgroup.controllers"), "cpu")) continue;
        (is_v2 ? v2 : v1).push_back({dir, is_v2});
    }
    v2.insert(v2.end(), v1.begin(), v1.end());
    return v2;
}

bool write_text(const std::string& path, const std::string& text) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    // The text goes out in a single write, because a control file takes each write as a complete
    // request; a short write counts as failure.
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    return close(fd) == 0 && ok;
}

// Removes the empty groups of QEMU processes that are gone, but the group
// of `current`.
void remove_stale_groups_in(const std::string& dir, int current) {
    DIR* d = opendir(dir.c_str());
    if (!d) return;
    // Names are collected first and removed after closedir, so the folder is not changed while it
    // is being read.
    std::vector<std::string> stale;
    while (struct dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name.compare(0, strlen(GROUP_PREFIX), GROUP_PREFIX) != 0) continue;
        int pid = atoi(name.c_str() + strlen(GROUP_PREFIX));
        if (pid > 0 && pid != current && !process_exists(pid)) stale.push_back(dir + "/" + name);
    }
    closedir(d);
    // rmdir refuses a group that still holds processes, so an occupied one stays.
    for (const std::string& group : stale) rmdir(group.c_str());
}

}  // namespace

QEMU_CPU_LIMIT::QEMU_CPU_LIMIT(int vm_cpus, QEMU_CGROUP_SOURCES sources)
    : vm_cpus_(vm_cpus < 1 ? 1 : vm_cpus), sources_(std::move(sources)) {}

QEMU_CPU_LIMIT::~QEMU_CPU_LIMIT() {
    lift();
}

int QEMU_CPU_LIMIT::set(int pid, int percent) {
    if (pid < 1 || percent < 1) return ERR_INVALID_PARAM;
    if (percent > 100) percent = 100;
    // This must come before pid_ changes, since lift acts on the process it remembers. The old
    // limit therefore ends even when the new pid turns out not to exist.
    if (pid != pid_) lift();
    if (!process_exists(pid)) return ERR_NOT_FOUND;
    if (percent == 100) {
        lift();
        return 0;
    }
    pid_ = pid;
    percent_ = percent;
    switch (method_) {
    case QEMU_CPU_LIMIT_CGROUP_V1:
    case QEMU_CPU_LIMIT_CGROUP_V2:
        if (write_quota(percent)) return 0;
        // The group can no longer be written: the duty cycle takes over.
        lift();
        // lift has reset both fields, and start_duty_cycle takes its share from percent_.
        pid_ = pid;
        percent_ = percent;
        break;
    case QEMU_CPU_LIMIT_DUTY_CYCLE: {
        std::lock_guard<std::mutex> lock(mutex_);
        // The thread goes on running: the new share ends its current wait and applies from the
        // next pass of its loop.
        run_percent_ = percent;
        wake_.notify_all();
        return 0;
    }
    // Control groups are tried only from this state, so a duty cycle, once begun, stays the method
    // until it is lifted.
    case QEMU_CPU_LIMIT_NONE:
        if (apply_cgroup(pid, percent)) {
            log_method_once();
            return 0;
        }
        break;
    }
    start_duty_cycle(pid);
    log_method_once();
    return 0;
}

void QEMU_CPU_LIMIT::remove_stale_groups(const QEMU_CGROUP_SOURCES& sources) {
    // Pid 0 matches no group's process, so no group is exempt here.
    for (const CGROUP_PLACE& place : own_places(sources)) remove_stale_groups_in(place.dir, 0);
}

void QEMU_CPU_LIMIT::lift() {
    if (method_ == QEMU_CPU_LIMIT_DUTY_CYCLE) stop_duty_cycle();
    if (method_ == QEMU_CPU_LIMIT_CGROUP_V1 || method_ == QEMU_CPU_LIMIT_CGROUP_V2) {
        // The process has to leave first, as a group with a process in it cannot be removed.
        if (process_exists(pid_)) write_text(parent_ + "/cgroup.procs", std::to_string(pid_));
        rmdir(group_.c_str());
        group_.clear();
        parent_.clear();
    }
    method_ = QEMU_CPU_LIMIT_NONE;
    pid_ = 0;
    percent_ = 100;
}

bool QEMU_CPU_LIMIT::apply_cgroup(int pid, int percent) {
    for (const CGROUP_PLACE& place : own_places(sources_)) {
        remove_stale_groups_in(place.dir, pid);
        group_ = place.dir + "/" + GROUP_PREFIX + std::to_string(pid);
        v2_ = place.v2;
        // An existing group of the same name is taken over, and its quota is written anew below.
        if (mkdir(group_.c_str(), 0755) != 0 && errno != EEXIST) continue;
        // A v2 group offers the controller to its children only when asked.
        if (v2_) write_text(place.dir + "/cgroup.subtree_control", "+cpu");
        // The quota comes first, so that the process enters a group that is already limited.
        // parent_ and method_ are set only on success, so after a failure lift has no group to
        // undo.
        if (write_quota(percent) && write_text(group_ + "/cgroup.procs", std::to_string(pid))) {
            parent_ = place.dir;
            method_ = v2_ ? QEMU_CPU_LIMIT_CGROUP_V2 : QEMU_CPU_LIMIT_CGROUP_V1;
            return true;
        }
        rmdir(group_.c_str());
    }
    group_.clear();
    return false;
}

bool QEMU_CPU_LIMIT::write_quota(int percent) {
    // Dividing last keeps the precision: 2 processors at 50 percent give 100000 * 2 * 50 / 100 =
    // 100000 microseconds per period, one processor's worth of time.
    long quota = static_cast<long>(CFS_PERIOD_US) * vm_cpus_ * percent / 100;
    if (v2_) return write_text(group_ + "/cpu.max", std::to_string(quota) + " " + std::to_string(CFS_PERIOD_US));
    return write_text(group_ + "/cpu.cfs_period_us", std::to_string(CFS_PERIOD_US)) &&
           write_text(group_ + "/cpu.cfs_quota_us", std::to_string(quota));
}

void QEMU_CPU_LIMIT::log_method_once() {
    if (logged_) return;
    logged_ = true;
    if (method_ == QEMU_CPU_LIMIT_DUTY_CYCLE) {
        vboxlog_msg("QEMU has no CPU execution cap, and no control group of the cpu controller can be written here: "
                    "the CPU limit is held by stopping and continuing the QEMU process within every %d ms.",
                    DUTY_PERIOD_MS);
    } else {
        vboxlog_msg("QEMU has no CPU execution cap: the CPU limit is held by the control group '%s' (%s).",
                    group_.c_str(), v2_ ? "cpu.max" : "cpu.cfs_quota_us");
    }
}

void QEMU_CPU_LIMIT::start_duty_cycle(int pid) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        run_percent_ = percent_;
        // After an earlier stop_duty_cycle the flag is still true, and the new thread would end at
        // once.
        stop_ = false;
    }
    method_ = QEMU_CPU_LIMIT_DUTY_CYCLE;
    // Any earlier thread must have been joined by now, since assigning to a joinable std::thread
    // terminates the program.
    thread_ = std::thread(&QEMU_CPU_LIMIT::duty_cycle, this, pid);
}

void QEMU_CPU_LIMIT::stop_duty_cycle() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
        wake_.notify_all();
    }
    // Joined outside the lock, because the thread must take mutex_ again to return from its wait.
    if (thread_.joinable()) thread_.join();
}

void QEMU_CPU_LIMIT::wake() {
    if (method_ != QEMU_CPU_LIMIT_DUTY_CYCLE) return;
    std::lock_guard<std::mutex> lock(mutex_);
    // The flag carries the request, not the notification: it stays set until the thread has seen
    // it.
    wake_now_ = true;
    wake_.notify_all();
}

void QEMU_CPU_LIMIT::duty_cycle(int pid) {
    using clock = std::chrono::steady_clock;
    const auto period = std::chrono::milliseconds(DUTY_PERIOD_MS);
    // Held except during the waits, so the shared values change only while the thread waits.
    std::unique_lock<std::mutex> lock(mutex_);
    auto start = clock::now();
    while (!stop_) {
        const int run = run_percent_;
        auto changed = [this, run] { return stop_ || wake_now_ || run_percent_ != run; };
        // A period that starts late (a loaded host) starts now, not in the past.
        if (clock::now() - start > period) start = clock::now();
        if (wake_now_) {
            // A whole period of running from now, then the cycle goes on.
            wake_now_ = false;
            // At 40 percent, start becomes now + 250 - 100 = now + 150 ms, and the wait below ends
            // 100 ms after that, 250 ms from now.
            start = clock::now() + period - period * run / 100;
        }
        // The running part: at 40 percent, 100 ms running and then 150 ms stopped. A change during
        // it starts the loop over without stopping the process.
        if (wake_.wait_until(lock, start + period * run / 100, changed)) continue;
        // A failing kill, as when the process is gone, ends the thread, which stays joinable for
        // stop_duty_cycle.
        if (kill(pid, SIGSTOP) != 0) break;
        // start now marks the end of this period, which is also when the stopped part ends unless
        // a change cuts it short.
        start += period;
        wake_.wait_until(lock, start, changed);
        // Continued on every way out of the stopped part, the last one too.
        if (kill(pid, SIGCONT) != 0) break;
    }
}
