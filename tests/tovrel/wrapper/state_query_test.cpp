// When the control loop asks the hypervisor for the VM's state.
#include "tovrel/wrapper/state_query.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include "fake_vm.h"

namespace {

// A process id that no process has any more.
int ended_pid() {
    pid_t pid = fork();
    if (pid == 0) _exit(0);
    waitpid(pid, nullptr, 0);
    return pid;
}

class StateQuery : public ::testing::Test {
protected:
    void SetUp() override {
        vm.online = true;
        // The first query of the loop, which confirms the VM just started.
        ASSERT_TRUE(gate.due(vm, t0));
        gate.queried(vm, t0);
    }
    FAKE_VM vm;
    STATE_QUERY_GATE gate;
    const double t0 = 1000;
};

TEST_F(StateQuery, QuietVmIsAskedOnlyOncePerPeriod) {
    struct Case { double period; double after; bool due; };
    const Case cases[] = {
        {60, 1, false}, {60, 30, false}, {60, 59.9, false}, {60, 60, true}, {60, 95, true},
        // One query an iteration, iterations a second apart from their start.
        {1, 0.999, true}, {1, 1.0, true},
        {5, 4.0, false}, {5, 5.0, true},
    };
    for (const Case& c : cases) {
        gate.poll_period = c.period;
        EXPECT_EQ(gate.due(vm, t0 + c.after), c.due) << "period " << c.period << ", " << c.after << " s later";
    }
}

TEST_F(StateQuery, AQueryRestartsThePeriod) {
    ASSERT_TRUE(gate.due(vm, t0 + 60));
    gate.queried(vm, t0 + 60);
    EXPECT_FALSE(gate.due(vm, t0 + 61));
    EXPECT_TRUE(gate.due(vm, t0 + 120));
}

TEST_F(StateQuery, ACommandIsFollowedUntilTheVmReachesTheAskedState) {
    struct Case {
        ASKED_STATE asked;
        bool online, suspended, saving;  // as the following query reads them
        bool confirmed;
    };
    const Case cases[] = {
        {ASKED_PAUSED, true, false, false, false},   // the pause has not taken effect yet
        {ASKED_PAUSED, true, true, false, true},
        {ASKED_RUNNING, true, true, false, false},
        {ASKED_RUNNING, true, false, true, false},   // still saving the snapshot's state
        {ASKED_RUNNING, true, false, false, true},
    };
    double now = t0;
    for (const Case& c : cases) {
        gate.sent(c.asked);
        now += 1;
        EXPECT_TRUE(gate.due(vm, now)) << "the iteration after the command";
        vm.online = c.online;
        vm.suspended = c.suspended;
        vm.saving = c.saving;
        gate.queried(vm, now);
        EXPECT_EQ(gate.due(vm, now + 1), !c.confirmed) << c.asked << " " << c.suspended << " " << c.saving;
        if (!c.confirmed) {
            vm.suspended = c.asked == ASKED_PAUSED;
            vm.saving = false;
            gate.queried(vm, now + 1);
            EXPECT_FALSE(gate.due(vm, now + 2));
        }
        now += 2;
    }
}

TEST_F(StateQuery, AGoneVmProcessOrANewLogLineAsksAtOnce) {
    vm.log_change = true;
    EXPECT_TRUE(gate.due(vm, t0 + 1));
    vm.log_change = false;
    EXPECT_FALSE(gate.due(vm, t0 + 1));

    vm.vm_started = true;
    vm.vm_pid = getpid();
    EXPECT_FALSE(gate.due(vm, t0 + 2)) << "the VM's process is there";
    vm.vm_pid = ended_pid();
    EXPECT_TRUE(gate.due(vm, t0 + 2));
    EXPECT_TRUE(gate.due(vm, t0 + 3)) << "every iteration while it is gone";

    // Ended, but not yet collected by its parent.
    pid_t zombie = fork();
    if (zombie == 0) _exit(0);
    ASSERT_GT(zombie, 0);
    vm.vm_pid = zombie;
    double end = t0 + 4;
    while (!gate.due(vm, end) && end < t0 + 9) {
        usleep(10000);
        end += 0.01;
    }
    EXPECT_LT(end, t0 + 9) << "a zombie VM process counts as gone";
    waitpid(zombie, nullptr, 0);
}

}  // namespace
