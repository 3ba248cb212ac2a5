#include "tovrel/engine/qemu/qemu_cpu_limit.h"

#include "lib/error_numbers.h"
#include "lib/util.h"
#include "tests/file_text.h"
#include "tests/temp_dir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A child that burns CPU until it is killed, as a VM's processor does.
class BUSY_CHILD {
public:
    BUSY_CHILD() {
        pid_ = fork();
        if (pid_ == 0) {
            for (volatile unsigned long i = 0;; i++) {
            }
        }
    }
    ~BUSY_CHILD() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        kill(pid_, SIGCONT);
        waitpid(pid_, nullptr, 0);
    }
    int pid() const { return pid_; }

    // Its state letter (R, S, T for stopped, ...) and CPU seconds so far.
    char state() const { return stat_field(0)[0]; }
    double cpu_seconds() const {
        return (atof(stat_field(11).c_str()) + atof(stat_field(12).c_str())) / sysconf(_SC_CLK_TCK);
    }
    // The share of one processor it had over `seconds` of wall time.
    double share_over(double seconds) const {
        double cpu = cpu_seconds(), wall = dtime();
        zelka_sleep(seconds);
        return (cpu_seconds() - cpu) / (dtime() - wall);
    }

private:
    // Field `n` after the command name of /proc/PID/stat (0 is the state).
    std::string stat_field(int n) const {
        std::string s = read_text("/proc/" + std::to_string(pid_) + "/stat");
        size_t at = s.rfind(')');
        if (at == std::string::npos) return "";
        std::string rest = s.substr(at + 2);
        for (int i = 0; i < n; i++) rest = rest.substr(rest.find(' ') + 1);
        return rest.substr(0, rest.find(' '));
    }
    int pid_ = -1;
};

// Sources that show no control group at all.
QEMU_CGROUP_SOURCES no_cgroups(const TempDir& tmp) {
    write_text(tmp.file("mountinfo"), "22 1 0:21 / /proc rw,relatime shared:12 - proc proc rw\n");
    write_text(tmp.file("cgroup"), "0::/\n");
    return {tmp.file("mountinfo"), tmp.file("cgroup")};
}

TEST(QemuCpuLimit, RefusesWhatCannotBeLimited) {
    TempDir tmp("qemu_cpu_limit");
    QEMU_CPU_LIMIT limit(1, no_cgroups(tmp));
    EXPECT_EQ(limit.set(0, 50), ERR_INVALID_PARAM);
    EXPECT_EQ(limit.set(getpid(), 0), ERR_INVALID_PARAM);
    pid_t gone = fork();
    if (gone == 0) _exit(0);
    waitpid(gone, nullptr, 0);
    EXPECT_EQ(limit.set(gone, 50), ERR_NOT_FOUND);
    EXPECT_EQ(limit.method(), QEMU_CPU_LIMIT_NONE);
}

TEST(QemuCpuLimit, WithoutControlGroupsADutyCycleHoldsTheLimit) {
    TempDir tmp("qemu_cpu_limit");
    BUSY_CHILD child;
    ASSERT_GT(child.pid(), 0);
    {
        QEMU_CPU_LIMIT limit(1, no_cgroups(tmp));
        ASSERT_EQ(limit.set(child.pid(), 20), 0);
        EXPECT_EQ(limit.method(), QEMU_CPU_LIMIT_DUTY_CYCLE);
        EXPECT_EQ(limit.group(), "");
        // Never more than the limit and a little slack (a loaded host gives less).
        EXPECT_LT(child.share_over(1.5), 0.35);
        // 100 is no limit: the process is left running.
        ASSERT_EQ(limit.set(child.pid(), 100), 0);
        EXPECT_EQ(limit.method(), QEMU_CPU_LIMIT_NONE);
        zelka_sleep(0.2);
        EXPECT_NE(child.state(), 'T');
        ASSERT_EQ(limit.set(child.pid(), 1), 0);
        EXPECT_EQ(limit.method(), QEMU_CPU_LIMIT_DUTY_CYCLE);
        // Woken in its stopped part (about 0.25 s at 1%), it runs for a period.
        for (int i = 0; i < 100 && child.state() != 'T'; i++) zelka_sleep(0.01);
        ASSERT_EQ(child.state(), 'T');
        limit.wake();
        zelka_sleep(0.1);
        EXPECT_NE(child.state(), 'T') << "a command to QEMU would wait";
        // Found in its stopped part again before the limit goes with its object.
        for (int i = 0; i < 100 && child.state() != 'T'; i++) zelka_sleep(0.01);
        ASSERT_EQ(child.state(), 'T');
    }
    zelka_sleep(0.05);
    EXPECT_NE(child.state(), 'T') << "the process is continued when the limit goes";
}

// A hierarchy of plain files laid out as the kernel's, so that the group's
// files can be read back.
struct FAKE_HIERARCHY {
    const char* name;
    const char* mount_line;        // "%s" is the mount point
    const char* cgroup;            // /proc/self/cgroup
    const char* mount;             // under the temporary folder
    const char* own_group;         // under the mount
    const char* controllers;       // the own group's cgroup.controllers; null: none
    QEMU_CPU_LIMIT_METHOD method;  // what the limit finds
    std::vector<std::pair<std::string, std::string>> files;  // in the new group after set(pid, 30) for 2 CPUs
};

const std::vector<FAKE_HIERARCHY> hierarchies = {
    {"v1 with cpu and cpuacct together",
     "33 25 0:29 / %s rw,nosuid shared:14 - cgroup cgroup rw,cpu,cpuacct\n", "4:memory:/x\n2:cpu,cpuacct:/job\n",
     "cpu,cpuacct", "job", nullptr, QEMU_CPU_LIMIT_CGROUP_V1,
     {{"cpu.cfs_period_us", "100000"}, {"cpu.cfs_quota_us", "60000"}}},
    {"v1 in a container whose mount starts below the root",
     "33 25 0:29 /docker/c1 %s rw - cgroup cgroup rw,cpu\n", "1:cpu:/docker/c1/job\n", "cpu", "job", nullptr,
     QEMU_CPU_LIMIT_CGROUP_V1, {{"cpu.cfs_quota_us", "60000"}}},
    {"v2 with the cpu controller", "30 25 0:26 / %s rw - cgroup2 cgroup2 rw\n", "0::/user/job\n", "unified",
     "user/job", "cpuset cpu io memory pids", QEMU_CPU_LIMIT_CGROUP_V2, {{"cpu.max", "60000 100000"}}},
    {"v2 before v1",
     "30 25 0:26 / %s/v2 rw - cgroup2 cgroup2 rw\n33 25 0:29 / %s/v1 rw - cgroup cgroup rw,cpu\n",
     "1:cpu:/job\n0::/job\n", "h", "v2/job", "cpu", QEMU_CPU_LIMIT_CGROUP_V2, {{"cpu.max", "60000 100000"}}},
    {"a mount point with a blank", "33 25 0:29 / %s rw - cgroup cgroup rw,cpu\n", "1:cpu:/\n", "a b", "", nullptr, QEMU_CPU_LIMIT_CGROUP_V1, {{"cpu.cfs_quota_us", "60000"}}},
    {"v2 without the cpu controller", "30 25 0:26 / %s rw - cgroup2 cgroup2 rw\n", "0::/job\n", "unified", "job",
     "io memory pids", QEMU_CPU_LIMIT_DUTY_CYCLE, {}},
    {"v1 without cpu", "33 25 0:29 / %s rw - cgroup cgroup rw,cpuacct,cpuset\n", "1:cpuacct,cpuset:/\n", "acct", "",
     nullptr, QEMU_CPU_LIMIT_DUTY_CYCLE, {}},
    {"a group that is not there", "33 25 0:29 / %s rw - cgroup cgroup rw,cpu\n", "1:cpu:/gone\n", "cpu", "", nullptr,
     QEMU_CPU_LIMIT_DUTY_CYCLE, {}},
};

// The mount line for `mount`, with a blank written as mountinfo writes it.
std::string format_line(const char* format, std::string mount) {
    for (size_t at; (at = mount.find(' ')) != std::string::npos;) mount.replace(at, 1, "\\040");
    std::string out = format;
    for (size_t at; (at = out.find("%s")) != std::string::npos;) out.replace(at, 2, mount);
    return out;
}

TEST(QemuCpuLimit, TheProcessGoesIntoAChildOfItsOwnGroup) {
    for (const FAKE_HIERARCHY& h : hierarchies) {
        TempDir tmp("qemu_cpu_limit");
        std::string mount = tmp.file(h.mount);
        std::string own = mount + (*h.own_group ? "/" + std::string(h.own_group) : "");
        ASSERT_EQ(system(("mkdir -p '" + own + "'").c_str()), 0);
        if (h.controllers) write_text(own + "/cgroup.controllers", h.controllers);
        write_text(tmp.file("mountinfo"), "22 1 0:21 / /proc rw - proc proc rw\n" + format_line(h.mount_line, mount));
        write_text(tmp.file("cgroup"), h.cgroup);
        // What a wrapper that was killed left: the empty group of a QEMU that is gone.
        pid_t gone = fork();
        if (gone == 0) _exit(0);
        waitpid(gone, nullptr, 0);
        std::string stale = own + "/tovrel-qemu-" + std::to_string(gone);
        ASSERT_EQ(mkdir(stale.c_str(), 0755), 0);

        BUSY_CHILD child;
        std::string pid = std::to_string(child.pid());
        std::string group = own + "/tovrel-qemu-" + pid;
        {
            QEMU_CPU_LIMIT limit(2, {tmp.file("mountinfo"), tmp.file("cgroup")});
            ASSERT_EQ(limit.set(child.pid(), 30), 0) << h.name;
            EXPECT_EQ(limit.method(), h.method) << h.name;
            if (h.method == QEMU_CPU_LIMIT_DUTY_CYCLE) {
                EXPECT_FALSE(path_exists(group)) << h.name;
                continue;
            }
            EXPECT_EQ(limit.group(), group) << h.name;
            EXPECT_EQ(read_text(group + "/cgroup.procs"), pid) << h.name;
            for (const auto& f : h.files) EXPECT_EQ(read_text(group + "/" + f.first), f.second) << h.name << " " << f.first;
            if (h.method == QEMU_CPU_LIMIT_CGROUP_V2) {
                EXPECT_EQ(read_text(own + "/cgroup.subtree_control"), "+cpu");
            }
            EXPECT_FALSE(path_exists(stale)) << h.name;
            // A new limit is a new quota for the same group.
            ASSERT_EQ(limit.set(child.pid(), 75), 0);
            std::string quota = h.method == QEMU_CPU_LIMIT_CGROUP_V2 ? "cpu.max" : "cpu.cfs_quota_us";
            EXPECT_EQ(read_text(group + "/" + quota), h.method == QEMU_CPU_LIMIT_CGROUP_V2 ? "150000 100000" : "150000")
                << h.name;
        }
        // Lifted: the process is written back into its own group.
        EXPECT_EQ(read_text(own + "/cgroup.procs"), pid) << h.name;
    }
}

// A start clears what killed wrappers left, with or without a limit of its
// own: the groups of QEMU processes that are gone, not those that run.
TEST(QemuCpuLimit, GroupsOfGoneProcessesAreRemovedWithoutALimit) {
    for (const FAKE_HIERARCHY& h : hierarchies) {
        if (h.method == QEMU_CPU_LIMIT_DUTY_CYCLE) continue;
        TempDir tmp("qemu_cpu_limit");
        std::string mount = tmp.file(h.mount);
        std::string own = mount + (*h.own_group ? "/" + std::string(h.own_group) : "");
        ASSERT_EQ(system(("mkdir -p '" + own + "'").c_str()), 0);
        if (h.controllers) write_text(own + "/cgroup.controllers", h.controllers);
        write_text(tmp.file("mountinfo"), "22 1 0:21 / /proc rw - proc proc rw\n" + format_line(h.mount_line, mount));
        write_text(tmp.file("cgroup"), h.cgroup);
        pid_t gone = fork();
        if (gone == 0) _exit(0);
        waitpid(gone, nullptr, 0);
        std::string stale = own + "/tovrel-qemu-" + std::to_string(gone);
        std::string live = own + "/tovrel-qemu-" + std::to_string(getpid());
        std::string other = own + "/user-group";
        for (const std::string& d : {stale, live, other}) ASSERT_EQ(mkdir(d.c_str(), 0755), 0) << d;
        QEMU_CPU_LIMIT::remove_stale_groups({tmp.file("mountinfo"), tmp.file("cgroup")});
        EXPECT_FALSE(path_exists(stale)) << h.name;
        EXPECT_TRUE(path_exists(live)) << h.name;
        EXPECT_TRUE(path_exists(other)) << h.name;
    }
}

// Only where this process may make groups of the cpu controller (root on
// this project's build machines): the kernel holds the quota.
TEST(QemuCpuLimit, AWritableControlGroupHoldsTheLimit) {
    BUSY_CHILD child;
    ASSERT_GT(child.pid(), 0);
    std::string group;
    {
        QEMU_CPU_LIMIT limit;
        ASSERT_EQ(limit.set(child.pid(), 10), 0);
        if (limit.method() == QEMU_CPU_LIMIT_DUTY_CYCLE) GTEST_SKIP() << "no writable control group of the cpu controller";
        group = limit.group();
        EXPECT_NE(read_text(group + "/cgroup.procs").find(std::to_string(child.pid())), std::string::npos);
        EXPECT_LT(child.share_over(1.5), 0.2);
    }
    EXPECT_FALSE(path_exists(group)) << "the group goes with the limit";
    EXPECT_GT(child.share_over(0.5), 0.2) << "unlimited again";
}

}  // namespace
