#include "lib/port_lease.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "lib/error_numbers.h"
#include "tests/file_text.h"
#include "tests/temp_dir.h"

namespace {

// Another task: a child process that runs `task` when told to through a
// pipe (so that it forks before this process leases anything and shares none
// of its leases) and ends with its result.
class OTHER_TASK {
public:
    explicit OTHER_TASK(std::function<int()> task) {
        if (pipe(go) != 0) abort();
        pid = fork();
        if (pid == 0) {
            close(go[1]);
            char c;
            if (read(go[0], &c, 1) != 1) _exit(99);
            _exit(task());
        }
        close(go[0]);
    }
    // Lets the task run and waits for its result.
    int run() {
        if (write(go[1], "x", 1) != 1) return -1;
        close(go[1]);
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    pid_t pid;

private:
    int go[2];
};

TEST(PortLease, OneHolderAtATime) {
    TempDir dir("port_lease_test");
    const std::string leases = dir.file("leases");
    const int port = 40001;
    OTHER_TASK other([&] {
        int previous = 0;
        int rc = zelka_lease_port(leases, port, previous);
        return rc == ERR_BIND && previous == getppid() ? 0 : 1;
    });
    int previous = -1;
    ASSERT_EQ(zelka_lease_port(leases, port, previous), 0);
    EXPECT_EQ(previous, 0);
    EXPECT_TRUE(zelka_port_leased(port));
    EXPECT_EQ(read_text(leases + "/40001"), std::to_string(getpid()) + "\n");
    EXPECT_EQ(zelka_lease_port(leases, port, previous), 0);  // held already
    EXPECT_EQ(other.run(), 0);

    zelka_release_port(port);
    EXPECT_FALSE(zelka_port_leased(port));
    EXPECT_FALSE(path_exists(leases + "/40001"));
    OTHER_TASK after_release([&] {
        int previous = -1;
        return zelka_lease_port(leases, port, previous) == 0 && previous == 0 ? 0 : 1;
    });
    EXPECT_EQ(after_release.run(), 0);
}

// A task that ended without giving its lease back (killed, or a temporary
// exit) holds no lock any more: the next one takes the port over.
TEST(PortLease, LeaseOfAnEndedProcessIsTakenOver) {
    TempDir dir("port_lease_test");
    const std::string leases = dir.file("leases");
    const int port = 40002;
    OTHER_TASK ended([&] {
        int previous = 0;
        return zelka_lease_port(leases, port, previous);
    });
    EXPECT_EQ(ended.run(), 0);
    ASSERT_TRUE(path_exists(leases + "/40002"));
    int previous = 0;
    ASSERT_EQ(zelka_lease_port(leases, port, previous), 0);
    EXPECT_EQ(previous, ended.pid);
    EXPECT_EQ(read_text(leases + "/40002"), std::to_string(getpid()) + "\n");
    zelka_release_port(port);
}

// Which task the owner check says still has its port.
std::string keeping_owner;
bool owner_keeps(const std::string& owner, int) { return owner == keeping_owner; }

// Between two runs of a task no process holds its lease, yet its VM keeps
// the port: another task must not take it, the task's next run must.
TEST(PortLease, LeaseOfATaskBetweenRunsIsKept) {
    TempDir dir("port_lease_test");
    const std::string leases = dir.file("leases");
    const int port = 40021;
    auto first_run_of = [&](const std::string& owner) {
        return OTHER_TASK([&, owner] {
            zelka_set_port_lease_owner(owner, owner_keeps);
            int previous = 0;
            return zelka_lease_port(leases, port, previous);
        });
    };
    OTHER_TASK ended = first_run_of("/data/slots/1");
    ASSERT_EQ(ended.run(), 0);
    EXPECT_EQ(read_text(leases + "/40021"), std::to_string(ended.pid) + "\n/data/slots/1\n");

    zelka_set_port_lease_owner("/data/slots/2", owner_keeps);
    keeping_owner = "/data/slots/1";
    int previous = 0;
    EXPECT_EQ(zelka_lease_port(leases, port, previous), ERR_BIND);
    EXPECT_EQ(previous, ended.pid);
    EXPECT_FALSE(zelka_port_leased(port));
    EXPECT_EQ(read_text(leases + "/40021"), std::to_string(ended.pid) + "\n/data/slots/1\n");
    int picked = 0;
    EXPECT_EQ(zelka_get_leased_port(leases, picked, previous, [&](int& p) {
        p = port;
        return 0;
    }), ERR_BIND);

    // Once that task no longer has it (ended, its slot gone), it is taken over.
    keeping_owner = "";
    ASSERT_EQ(zelka_lease_port(leases, port, previous), 0);
    EXPECT_EQ(previous, ended.pid);
    EXPECT_EQ(read_text(leases + "/40021"), std::to_string(getpid()) + "\n/data/slots/2\n");
    zelka_release_port(port);

    // The task's own next run takes its lease, whatever the check says.
    OTHER_TASK own_first_run = first_run_of("/data/slots/2");
    ASSERT_EQ(own_first_run.run(), 0);
    keeping_owner = "/data/slots/2";
    ASSERT_EQ(zelka_lease_port(leases, port, previous), 0);
    EXPECT_EQ(previous, own_first_run.pid);
    zelka_release_port(port);

    // A lease without an owner (older files) ends with its process.
    OTHER_TASK no_owner = first_run_of("");
    ASSERT_EQ(no_owner.run(), 0);
    keeping_owner = "";
    zelka_set_port_lease_owner("/data/slots/3", [](const std::string&, int) { return true; });
    ASSERT_EQ(zelka_lease_port(leases, port, previous), 0);
    EXPECT_EQ(previous, no_owner.pid);
    zelka_release_port(port);
    zelka_set_port_lease_owner("", nullptr);
}

TEST(PortLease, FreePortsAreLeasedOncePerTask) {
    TempDir dir("port_lease_test");
    const std::string leases = dir.file("leases");
    int first = 0, second = 0, previous = 0;
    ASSERT_EQ(zelka_get_leased_port(leases, first, previous), 0);
    ASSERT_EQ(zelka_get_leased_port(leases, second, previous), 0);
    EXPECT_NE(first, second);
    EXPECT_TRUE(zelka_port_leased(first));
    EXPECT_TRUE(path_exists(leases + "/" + std::to_string(second)));
    zelka_release_port(first);
    zelka_release_port(second);

    int port = 7;
    EXPECT_EQ(zelka_get_leased_port("/proc/no_such_folder/leases", port, previous), ERR_MKDIR);
}

// The kernel may hand out again a port this process leased but has not bound
// yet (the VM binds its forwards when it starts): it is not a new port.
TEST(PortLease, PortThisProcessLeasesIsNotHandedOutAgain) {
    TempDir dir("port_lease_test");
    const std::string leases = dir.file("leases");
    int previous = 0;
    ASSERT_EQ(zelka_lease_port(leases, 40011, previous), 0);
    std::vector<int> picks = {40011, 40011, 40012};
    size_t next = 0;
    auto pick = [&](int& port) {
        port = picks[std::min(next++, picks.size() - 1)];
        return 0;
    };
    int port = 0;
    ASSERT_EQ(zelka_get_leased_port(leases, port, previous, pick), 0);
    EXPECT_EQ(port, 40012);
    EXPECT_EQ(next, 3u);

    // Only ports this process holds: every try gives up after a few.
    picks = {40011};
    next = 0;
    EXPECT_EQ(zelka_get_leased_port(leases, port, previous, pick), ERR_BIND);
    EXPECT_EQ(port, 40012);
    zelka_release_port(40011);
    zelka_release_port(40012);
}

}  // namespace
