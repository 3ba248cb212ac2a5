// The volunteer's CPU limit for a QEMU process. QEMU has no execution cap of
// its own, so the limit is held from outside, by the first of:
//   - a control group of the cpu controller that this process may write
//     (cgroup v2 `cpu.max`, or v1 `cpu.cfs_quota_us`): a child group of this
//     process's own group, "tovrel-qemu-PID", takes the QEMU process and gets
//     the quota; the kernel then holds the limit at no cost to us;
//   - else a duty cycle: a thread stops the process (SIGSTOP) for the part
//     of each 250 ms period that the limit withholds and continues it
//     (SIGCONT) for the rest. QMP's stop/cont are not used, since they are
//     the wrapper's own pause. While stopped, QEMU answers no QMP command:
//     wake() before a command continues it at once.
// The limit is the share of each of the VM's processors, as an execution cap
// is; 100 is no limit. What holds it is logged once, on the first limit
// below 100.
// Thread safety: one object per VM, used by one thread (the duty cycle's
// thread is its own).
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

enum QEMU_CPU_LIMIT_METHOD {
    QEMU_CPU_LIMIT_NONE,        // no limit in force
    QEMU_CPU_LIMIT_CGROUP_V2,
    QEMU_CPU_LIMIT_CGROUP_V1,
    QEMU_CPU_LIMIT_DUTY_CYCLE,
};

// Where the control groups are found; the defaults are this process's own.
struct QEMU_CGROUP_SOURCES {
    std::string mountinfo = "/proc/self/mountinfo";
    std::string cgroup = "/proc/self/cgroup";
};

class QEMU_CPU_LIMIT {
public:
    // For a VM of `vm_cpus` processors.
    explicit QEMU_CPU_LIMIT(int vm_cpus = 1, QEMU_CGROUP_SOURCES sources = QEMU_CGROUP_SOURCES());
    // Lifts the limit.
    ~QEMU_CPU_LIMIT();
    QEMU_CPU_LIMIT(const QEMU_CPU_LIMIT&) = delete;
    QEMU_CPU_LIMIT& operator=(const QEMU_CPU_LIMIT&) = delete;

    // Limits process `pid` to `percent` (1-100; above 100 is 100) of each of
    // the VM's processors; 100 lifts the limit. A new pid moves the limit to
    // that process. Returns 0; ERR_INVALID_PARAM for a pid or percent below 1;
    // ERR_NOT_FOUND when no process `pid` exists.
    int set(int pid, int percent);
    // The process runs unlimited again: moved back into this process's
    // group (and the child group removed), or continued.
    void lift();
    // With a duty cycle: the process is continued now and runs for a whole
    // period before the cycle goes on, so that a command to QEMU is answered
    // at once (waking it often would therefore weaken the limit).
    // Nothing otherwise.
    void wake();

    QEMU_CPU_LIMIT_METHOD method() const { return method_; }
    // The control group in use; empty with a duty cycle.
    const std::string& group() const { return group_; }
    int percent() const { return percent_; }

    // Removes the empty groups this engine made for QEMU processes that are
    // gone: a wrapper that was killed leaves its group behind.
    static void remove_stale_groups(const QEMU_CGROUP_SOURCES& sources = QEMU_CGROUP_SOURCES());

    // The length of the duty cycle's period, in milliseconds.
    static const int DUTY_PERIOD_MS = 250;

private:
    bool apply_cgroup(int pid, int percent);
    bool write_quota(int percent);
    void start_duty_cycle(int pid);
    void stop_duty_cycle();
    void duty_cycle(int pid);
    void log_method_once();

    int vm_cpus_;
    QEMU_CGROUP_SOURCES sources_;
    QEMU_CPU_LIMIT_METHOD method_ = QEMU_CPU_LIMIT_NONE;
    int pid_ = 0;
    int percent_ = 100;
    std::string group_;   // the child group, when one is in use
    std::string parent_;  // the group the process came from
    bool v2_ = false;
    bool logged_ = false;

    std::mutex mutex_;  // guards run_percent_, stop_ and wake_now_ for the duty cycle's thread
    std::condition_variable wake_;
    int run_percent_ = 100;
    bool stop_ = false;
    bool wake_now_ = false;
    std::thread thread_;
};
