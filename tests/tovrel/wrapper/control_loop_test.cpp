#include "tovrel/wrapper/control_loop.h"

#include "wrapper_fixture.h"

#include <algorithm>
#include <thread>

#include "api/request_wait.h"
#include "api/runtime_state.h"
#include "lib/error_numbers.h"
#include "lib/filesys.h"
#include "lib/util.h"
#include "tovrel/engine/vbox/vbox_exec.h"
#include "tovrel/wrapper/guest_file.h"
#include "tovrel/wrapper/trigger_files.h"

#include <cmath>
#include <fstream>

namespace {

using Strings = std::vector<std::string>;

class ControlLoop : public WrapperTest {
protected:
    void SetUp() override {
        WrapperTest::SetUp();
        zelka_status.clear();
        zelka_runtime::ready_to_checkpoint = false;
        vm.online = true;
        vm.minimum_checkpoint_interval = 600;
    }
    void TearDown() override {
        zelka_status.clear();
        zelka_runtime::ready_to_checkpoint = false;
        WrapperTest::TearDown();
    }
    LOOP_STEP step() { return control_loop_step(st, vm); }
    LOOP_STEP step_at(double now) { return control_loop_step(st, vm, now); }

    TOVREL_STATE st;
};

double fake_now = 0;
double fake_clock() { return fake_now; }

class ControlLoopClock : public ControlLoop {
protected:
    void SetUp() override {
        ControlLoop::SetUp();
        saved_clock = control_loop_clock;
        control_loop_clock = fake_clock;
        zelka_wait_for_request(0);
    }
    void TearDown() override {
        control_loop_clock = saved_clock;
        zelka_wait_for_request(0);
        ControlLoop::TearDown();
    }
    double (*saved_clock)() = nullptr;
};

TEST_F(ControlLoop, QuitPowersOffAndExitsTemporarily) {
    zelka_status.quit_request = 1;
    EXPECT_EQ(step(), LOOP_ENDED);
    EXPECT_EQ(vm.take_calls(), (Strings{"poll", "poweroff"}));
    EXPECT_EQ(end().kind, "temporary_exit");
    EXPECT_EQ(end().value, 86400);
    EXPECT_EQ(end().message, "");
    EXPECT_FALSE(end().is_notice);
}

TEST_F(ControlLoop, LostHeartbeatWithSavedStateBanksTheTimes) {
    vm.enable_vm_savestate_usage = true;
    zelka_status.no_heartbeat = 1;
    st.elapsed_time = 321;
    st.current_cpu_time = 123.5;
    EXPECT_EQ(step(), LOOP_ENDED);
    EXPECT_EQ(vm.take_calls(), (Strings{"poll", "create_snapshot 321", "stop"}));
    EXPECT_EQ(end().kind, "temporary_exit");
    EXPECT_NE(read_file("vbox_checkpoint.xml").find("<cpu_time>123.500000</cpu_time>"), std::string::npos);
}

TEST_F(ControlLoop, AbortCleansUpAndEndsWith194) {
    zelka_status.abort_request = 1;
    EXPECT_EQ(step(), LOOP_ENDED);
    EXPECT_EQ(vm.take_calls(), (Strings{"poll", "cleanup", "dump_hypervisor_logs"}));
    EXPECT_EQ(end().kind, "finish");
    EXPECT_EQ(end().value, 194);
}

TEST_F(ControlLoop, CompletionFileEndsTheTask) {
    struct Case { const char* content; const char* kind; int status; const char* message; };
    const Case cases[] = {
        {"0\n0\n", "finish", 0, ""},
        {"7\n1\nBad input\n", "finish_message", 1, "Bad input"},
    };
    vm.completion_trigger_file = "done";
    for (const Case& c : cases) {
        write_file("shared/done", c.content);
        trigger_files_seen();
        vm.online = true;
        st.state_query = STATE_QUERY_GATE();  // each case a loop just entered
        EXPECT_EQ(step(), LOOP_ENDED);
        EXPECT_EQ(vm.take_calls(), (Strings{"poll", "cleanup"}));
        EXPECT_EQ(end().kind, c.kind);
        EXPECT_EQ(end().value, c.status);
        EXPECT_EQ(end().message, c.message);
        // The file stays for the client to see.
        EXPECT_TRUE(zelka_file_exists("shared/done"));
    }
}

// The guest creating its completion file empty and writing it a moment
// later must not end the task with status 0 in between.
TEST_F(ControlLoop, CompletionFileStillBeingWrittenWaits) {
    vm.completion_trigger_file = "done";
    write_file("shared/done", "");
    EXPECT_EQ(step(), LOOP_CONTINUE);
    trigger_test_clock() += TRIGGER_STABLE_SECONDS;
    EXPECT_EQ(step(), LOOP_CONTINUE);
    EXPECT_EQ(end().kind, "");
    write_file("shared/done", "2\n0\n");
    EXPECT_EQ(step(), LOOP_CONTINUE);
    trigger_test_clock() += TRIGGER_STABLE_SECONDS;
    EXPECT_EQ(step(), LOOP_ENDED);
    EXPECT_EQ(end().kind, "finish");
    EXPECT_EQ(end().value, 1);
}

TEST_F(ControlLoop, TemporaryExitFileSnapshotsAndUsesItsDelay) {
    vm.temporary_exit_trigger_file = "later";
    write_file("shared/later", "600\n1\nneed a break\n");
    trigger_files_seen();
    st.elapsed_time = 50;
    EXPECT_EQ(step(), LOOP_ENDED);
    EXPECT_EQ(vm.take_calls(), (Strings{"poll", "create_snapshot 50", "poweroff"}));
    EXPECT_EQ(end().kind, "temporary_exit");
    EXPECT_EQ(end().value, 600);
    EXPECT_EQ(end().message, "need a break");
    EXPECT_TRUE(end().is_notice);
    EXPECT_EQ(end().exit_status, 0);
    EXPECT_FALSE(zelka_file_exists("shared/later"));
    EXPECT_TRUE(zelka_file_exists("vbox_checkpoint.xml"));
}

// The guest's message is the exit's reason, with or without its notice:
// the log never names the message and then says no reason was given.
TEST_F(ControlLoop, GuestTemporaryExitMessageIsTheReason) {
    struct Case { const char* content; bool notice; };
    const Case cases[] = {{"600\n1\nneed a break\n", true}, {"600\n0\nneed a break\n", false}};
    vm.temporary_exit_trigger_file = "later";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content);
        recorded_end() = RECORDED_END();
        st.state_query = STATE_QUERY_GATE();
        write_file("shared/later", c.content);
        trigger_files_seen();
        testing::internal::CaptureStderr();
        EXPECT_EQ(step(), LOOP_ENDED);
        std::string log = testing::internal::GetCapturedStderr();
        vm.take_calls();
        EXPECT_EQ(end().message, "need a break");
        EXPECT_EQ(end().is_notice, c.notice);
        EXPECT_NE(log.find("): VM Temporary Exit Message: need a break.\n"), std::string::npos) << log;
        EXPECT_NE(log.find("): Temporary exit: restart in 600 seconds. Reason: need a break\n"), std::string::npos)
            << log;
    }
}

TEST_F(ControlLoop, VmThatStoppedEndsByDurationAndCrashState) {
    struct Case { bool crashed; double duration; unsigned long code; int status; };
    const Case cases[] = {
        {false, 0, 0, 0},      // no fixed duration: a normal end
        {false, 100, 0, 194},  // stopped before its duration, no exit code
        {false, 100, 3, 3},
        {true, 0, 0, 194},
    };
    for (const Case& c : cases) {
        vm.online = false;
        vm.crashed = c.crashed;
        vm.job_duration = c.duration;
        vm.exit_code = c.code;
        st.elapsed_time = 50;
        EXPECT_EQ(step(), LOOP_ENDED);
        EXPECT_EQ(end().kind, "finish");
        EXPECT_EQ(end().value, c.status) << c.crashed << " " << c.duration << " " << c.code;
        Strings calls = vm.take_calls();
        ASSERT_GE(calls.size(), 2u);
        EXPECT_EQ(calls[1], "cleanup");
    }
}

// A VM saved by hand or by a host tool holds unfinished work: it is kept
// (snapshotted with its saved state, the times banked) for the next run.
TEST_F(ControlLoopClock, AVmSavedOutsideIsKeptForTheNextRun) {
    vm.online = false;
    vm.saved = true;
    vm.log_change = true;
    st.elapsed_time = 77;
    st.current_cpu_time = 12;
    EXPECT_EQ(step(), LOOP_ENDED);
    EXPECT_EQ(vm.take_calls(), (Strings{"poll", "create_snapshot 77"}));
    EXPECT_EQ(end().kind, "temporary_exit");
    EXPECT_EQ(end().value, 86400);
    EXPECT_EQ(end().message, "VM was saved outside of tovrel, restarting later.");
    EXPECT_NE(read_file("vbox_checkpoint.xml").find("<elapsed_time>77.000000</elapsed_time>"), std::string::npos);
}

// A way out that keeps the VM snapshots it with all the time it ran, the
// iteration that ends the task included, however long that took: here its
// state query answered after 45 s.
TEST_F(ControlLoopClock, AWayOutThatKeepsTheVmBanksTheIterationThatEndsIt) {
    struct Case {
        const char* name;
        void (*arrange)(FAKE_VM& vm);
    };
    const Case cases[] = {
        {"quit, with saved states",
         [](FAKE_VM& vm) {
             vm.enable_vm_savestate_usage = true;
             zelka_status.quit_request = 1;
         }},
        {"client lost, with saved states",
         [](FAKE_VM& vm) {
             vm.enable_vm_savestate_usage = true;
             zelka_status.no_heartbeat = 1;
         }},
        {"lost communication", [](FAKE_VM& vm) { vm.poll_result = ERR_EXEC; }},
        {"saved outside",
         [](FAKE_VM& vm) {
             vm.online = false;
             vm.saved = true;
         }},
        {"guest trigger",
         [](FAKE_VM& vm) {
             vm.temporary_exit_trigger_file = "later";
             std::ofstream("shared/later") << "600\n0\n";
             temporary_exit_file_exists(vm);
             trigger_test_clock() += TRIGGER_STABLE_SECONDS;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        st = TOVREL_STATE();
        st.elapsed_time = 100;
        zelka_status.clear();
        recorded_end() = RECORDED_END();
        unlink("vbox_checkpoint.xml");
        vm.online = true;
        vm.saved = false;
        vm.poll_result = 0;
        vm.enable_vm_savestate_usage = false;
        vm.temporary_exit_trigger_file = "";
        c.arrange(vm);
        fake_now = 500;
        vm.on_poll = [] { fake_now += 45; };
        testing::internal::CaptureStderr();
        EXPECT_EQ(control_loop_iteration(st, vm), LOOP_ENDED);
        testing::internal::GetCapturedStderr();
        vm.on_poll = nullptr;
        Strings calls = vm.take_calls();
        EXPECT_NE(std::find(calls.begin(), calls.end(), "create_snapshot 145"), calls.end()) << calls.size();
        EXPECT_EQ(end().kind, "temporary_exit");
        EXPECT_NE(read_file("vbox_checkpoint.xml").find("<elapsed_time>145.000000</elapsed_time>"), std::string::npos)
            << read_file("vbox_checkpoint.xml");
        // Nothing of it is counted twice.
        EXPECT_EQ(st.elapsed_time, 145);
    }
}

// The VM restarted outside, or its front end replaced: the new process is
// followed, so the gate stops asking every second for the one that is gone.
TEST_F(ControlLoop, ANewVmProcessIsFollowed) {
    vm.vm_started = true;
    vm.vm_pid = 999999999;  // above any pid_max: no such process
    vm.vm_cpu_time = 30;
    step();
    EXPECT_EQ(vm.take_calls(), (Strings{"poll"}));
    // Its log does not name a new process yet: asked again.
    step();
    EXPECT_EQ(vm.take_calls(), (Strings{"poll"}));
    EXPECT_EQ(vm.vm_pid, 999999999);
    vm.log_pid = static_cast<int>(getpid());
    step();
    EXPECT_EQ(vm.take_calls(), (Strings{"poll"}));
    EXPECT_EQ(vm.vm_pid, static_cast<int>(getpid()));
    // The earlier process's CPU time stays counted.
    EXPECT_EQ(vm.ended_processes_cpu_time, 30);
    for (int i = 0; i < 3; i++) {
        step();
        EXPECT_EQ(vm.take_calls(), (Strings{}));
    }
}

TEST_F(ControlLoop, GuestAndHostOutOfMemory) {
    vm.guest_out_of_memory = true;
    EXPECT_EQ(step(), LOOP_ENDED);
    EXPECT_EQ(vm.take_calls(), (Strings{"poll", "dump_hypervisor_logs", "cleanup"}));
    EXPECT_EQ(end().kind, "finish");
    EXPECT_EQ(end().value, 205);

    // The host's allocation failure shows in the VM log, which asks for the state.
    vm.online = false;
    vm.host_out_of_memory = true;
    vm.log_change = true;
    EXPECT_EQ(step(), LOOP_ENDED);
    EXPECT_EQ(vm.take_calls(), (Strings{"poll", "poweroff"}));
    EXPECT_EQ(end().kind, "temporary_exit");
    EXPECT_EQ(end().message, "VM Hypervisor was unable to allocate enough memory.");
}

// The state is asked for after each command until it shows the asked
// state, and then no more.
TEST_F(ControlLoop, SuspensionPausesAndStopsTheClock) {
    zelka_status.suspended = 1;
    EXPECT_EQ(step(), LOOP_CONTINUE);
    EXPECT_EQ(vm.take_calls(), (Strings{"poll", "pause"}));
    double before = st.elapsed_time;
    pace_iteration(st, vm, monotonic_now());
    EXPECT_EQ(st.elapsed_time, before);
    EXPECT_EQ(step(), LOOP_CONTINUE);
    EXPECT_EQ(vm.take_calls(), (Strings{"poll"}));
    EXPECT_EQ(step(), LOOP_CONTINUE);
    EXPECT_EQ(vm.take_calls(), (Strings{}));

    zelka_status.suspended = 0;
    EXPECT_EQ(step(), LOOP_CONTINUE);
    EXPECT_EQ(vm.take_calls(), (Strings{"resume"}));
    EXPECT_EQ(step(), LOOP_CONTINUE);
    EXPECT_EQ(vm.take_calls(), (Strings{"poll"}));
    EXPECT_EQ(step(), LOOP_CONTINUE);
    EXPECT_EQ(vm.take_calls(), (Strings{}));
}

TEST_F(ControlLoop, APauseTheClientDidNotAskForIsUndoneOnceTheLogShowsIt) {
    step();
    vm.take_calls();
    EXPECT_EQ(step(), LOOP_CONTINUE);
    EXPECT_EQ(vm.take_calls(), (Strings{}));
    // The hypervisor paused the VM and logged it: the next query sees it.
    vm.log_change = true;
    vm.suspended = true;
    EXPECT_EQ(step(), LOOP_CONTINUE);
    EXPECT_EQ(vm.take_calls(), (Strings{"poll", "resume"}));
    vm.log_change = false;
    EXPECT_EQ(step(), LOOP_CONTINUE);
    EXPECT_EQ(vm.take_calls(), (Strings{"poll"}));
}

TEST_F(ControlLoop, WithAPeriodOfOneEveryIterationAsks) {
    st.state_query.poll_period = 0;
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(step(), LOOP_CONTINUE);
        EXPECT_EQ(vm.take_calls(), (Strings{"poll"}));
    }
}

TEST_F(ControlLoop, SessionLockOnPauseMakesTheVmUnmanageable) {
    vm.pause_result = static_cast<int>(0x80BB0007);
    zelka_status.suspended = 1;
    EXPECT_EQ(step(), LOOP_ENDED);
    EXPECT_EQ(vm.take_calls(), (Strings{"poll", "pause", "poweroff"}));
    EXPECT_EQ(end().kind, "temporary_exit");
    EXPECT_EQ(end().message, "VM job unmanageable, restarting later.");
}

// A query that timed out is asked again at the next iteration, though the
// safety net's period is far from over.
TEST_F(ControlLoop, ATimedOutQueryIsAskedAgainAtOnce) {
    step_at(100);
    vm.log_change = true;  // the VM log shows a change: the gate asks
    vm.poll_result = ERR_TIMEOUT;
    testing::internal::CaptureStderr();
    step_at(110);
    testing::internal::GetCapturedStderr();
    vm.log_change = false;
    vm.poll_result = 0;
    step_at(111);
    EXPECT_EQ(vm.take_calls(), (Strings{"poll", "poll", "poll"}));
    step_at(112);
    EXPECT_EQ(vm.take_calls(), (Strings{}));
}

// Each cause of a temporary exit, with its state set up on a fresh fixture.
struct TEMPORARY_CAUSE {
    const char* name;
    void (*arrange)(FAKE_VM& vm);
    Strings calls;
};

void PrintTo(const TEMPORARY_CAUSE& cause, std::ostream* os) { *os << cause.name; }

const TEMPORARY_CAUSE temporary_causes[] = {
    {"quit", [](FAKE_VM&) { zelka_status.quit_request = 1; }, {"poll", "poweroff"}},
    {"guest trigger",
     [](FAKE_VM& vm) {
         vm.temporary_exit_trigger_file = "later";
         std::ofstream("shared/later") << "600\n0\n";
         temporary_exit_file_exists(vm);
         trigger_test_clock() += TRIGGER_STABLE_SECONDS;
     },
     {"poll", "create_snapshot 0", "poweroff"}},
    {"host out of memory",
     [](FAKE_VM& vm) {
         vm.online = false;
         vm.host_out_of_memory = true;
     },
     {"poll", "poweroff"}},
    {"pause refused",
     [](FAKE_VM& vm) {
         vm.pause_result = static_cast<int>(0x80BB0007);
         zelka_status.suspended = 1;
     },
     {"poll", "pause", "poweroff"}},
    {"lost communication", [](FAKE_VM& vm) { vm.poll_result = ERR_EXEC; }, {"poll", "create_snapshot 0", "poweroff"}},
    {"checkpoint failed",
     [](FAKE_VM& vm) {
         vm.disable_automatic_checkpoints = true;
         vm.snapshot_result = ERR_EXEC;
         zelka_runtime::ready_to_checkpoint = true;
     },
     {"poll", "create_snapshot 0", "poweroff"}},
};

class UnwritableTemporaryExit : public ControlLoop, public testing::WithParamInterface<TEMPORARY_CAUSE> {};

// A temporary exit that cannot be written is tried again every ten seconds
// and never turns into a final end: nothing is cleaned up meanwhile, and the
// guest's trigger stays until the exit is written.
// A quit is the exception: the client wants the process gone, so it ends
// at the first failure as a quit (status 0, no end file).
TEST_P(UnwritableTemporaryExit, IsRetriedAndNeverCleansUp) {
    GetParam().arrange(vm);
    bool quit = zelka_status.quit_request != 0;
    temporary_exit_attempts().unwritable = 2;
    EXPECT_EQ(step(), LOOP_ENDED);
    EXPECT_EQ(vm.take_calls(), GetParam().calls);
    EXPECT_EQ(temporary_exit_attempts().attempts, quit ? 1 : 3);
    EXPECT_EQ(temporary_exit_attempts().pauses, quit ? 0 : 2);
    EXPECT_EQ(end().kind, quit ? "" : "temporary_exit");
    EXPECT_EQ(end().exit_status, 0);
    EXPECT_FALSE(zelka_file_exists("shared/later"));
}

// Never written: the process ends as after a quit, status 0 and no end
// file (which the client runs again), and everything of the task stays for
// the next run. A quit is not retried at all: the client wants the process
// gone, and the VM is kept already.
TEST_P(UnwritableTemporaryExit, NeverWrittenEndsAsAQuitKeepingEverything) {
    GetParam().arrange(vm);
    bool trigger = !vm.temporary_exit_trigger_file.empty();
    bool quit = zelka_status.quit_request != 0;
    temporary_exit_attempts().unwritable = TEMPORARY_EXIT_ATTEMPTS;
    testing::internal::CaptureStderr();
    EXPECT_EQ(step(), LOOP_ENDED);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(vm.take_calls(), GetParam().calls);
    EXPECT_EQ(temporary_exit_attempts().attempts, quit ? 1 : TEMPORARY_EXIT_ATTEMPTS);
    EXPECT_EQ(end().kind, "");
    EXPECT_EQ(end().exit_status, 0);
    EXPECT_EQ(zelka_file_exists("shared/later"), trigger);
    EXPECT_NE(log.find("): ERROR: the temporary exit file could not be written; ending as after a quit (status 0, "
                       "no end file), so that the client runs the task again; the VM is kept for the next run.\n"),
              std::string::npos)
        << log;
}

std::string cause_name(const testing::TestParamInfo<TEMPORARY_CAUSE>& info) {
    std::string name = info.param.name;
    for (char& ch : name) {
        if (ch == ' ') ch = '_';
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(Causes, UnwritableTemporaryExit, testing::ValuesIn(temporary_causes), cause_name);

// The log tells a reader of stderr.txt why the task stopped for now and when
// it is to run again.
class TemporaryExitLog : public ControlLoop, public testing::WithParamInterface<TEMPORARY_CAUSE> {};

TEST_P(TemporaryExitLog, NamesTheDelayAndTheReason) {
    struct Expected { const char* cause; const char* lines; };
    const Expected expected[] = {
        {"quit", "Quit requested by the client.\n"
                 "Temporary exit: restart in 86400 seconds. Reason: none given\n"},
        {"guest trigger", "Temporary exit: restart in 600 seconds. Reason: none given\n"},
        {"host out of memory",
         "Temporary exit: restart in 86400 seconds. Reason: VM Hypervisor was unable to allocate enough memory.\n"},
        {"pause refused", "Temporary exit: restart in 86400 seconds. Reason: VM job unmanageable, restarting later.\n"},
        {"lost communication",
         "Temporary exit: restart in 86400 seconds. Reason: VM job unmanageable, restarting later.\n"},
        {"checkpoint failed",
         "Temporary exit: restart in 86400 seconds. Reason: VM job unmanageable, restarting later.\n"},
    };
    GetParam().arrange(vm);
    testing::internal::CaptureStderr();
    EXPECT_EQ(step(), LOOP_ENDED);
    std::string log = testing::internal::GetCapturedStderr();
    bool found = false;
    for (const Expected& e : expected) {
        if (std::string(e.cause) != GetParam().name) continue;
        found = true;
        std::string lines;
        // The lines without their time stamps.
        for (size_t pos = 0; pos < log.size();) {
            size_t eol = log.find('\n', pos);
            std::string line = log.substr(pos, eol - pos);
            size_t mark = line.find("): ");
            if (mark != std::string::npos &&
                (line.find("Quit requested") != std::string::npos || line.find("Temporary exit:") != std::string::npos)) {
                lines += line.substr(mark + 3) + "\n";
            }
            pos = eol == std::string::npos ? log.size() : eol + 1;
        }
        EXPECT_EQ(lines, e.lines) << log;
    }
    EXPECT_TRUE(found) << GetParam().name;
}

INSTANTIATE_TEST_SUITE_P(Causes, TemporaryExitLog, testing::ValuesIn(temporary_causes), cause_name);

TEST_F(ControlLoop, LostHeartbeatIsLoggedAsTheClientGone) {
    zelka_status.no_heartbeat = 1;
    testing::internal::CaptureStderr();
    EXPECT_EQ(step(), LOOP_ENDED);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("): The client is gone (no heartbeat); stopping for now.\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("Quit requested"), std::string::npos) << log;
}

// The client's abort while the exit is pending ends the task for good.
TEST_F(ControlLoop, AbortWhileTemporaryExitIsPendingCleansUp) {
    vm.poll_result = ERR_EXEC;  // a lost communication makes the exit
    temporary_exit_attempts().unwritable = TEMPORARY_EXIT_ATTEMPTS;
    task_end.pause = [](double) { zelka_status.abort_request = 1; };
    EXPECT_EQ(step(), LOOP_ENDED);
    EXPECT_EQ(vm.take_calls(), (Strings{"poll", "create_snapshot 0", "poweroff", "cleanup", "dump_hypervisor_logs"}));
    EXPECT_EQ(temporary_exit_attempts().attempts, 1);
    EXPECT_EQ(end().kind, "finish");
    EXPECT_EQ(end().value, 194);
    EXPECT_EQ(end().exit_status, -1);
}

// A quit or a lost client while the exit is pending ends the process at
// once as a quit: nothing is cleaned up, no end file.
TEST_F(ControlLoop, QuitOrLostClientWhileTemporaryExitIsPendingEndsAtOnce) {
    struct Case { const char* name; void (*request)(double); const char* line; };
    const Case cases[] = {
        {"quit", [](double) { zelka_status.quit_request = 1; }, "): Quit requested by the client.\n"},
        {"lost client", [](double) { zelka_status.no_heartbeat = 1; },
         "): The client is gone (no heartbeat); stopping for now.\n"},
    };
    for (const Case& c : cases) {
        zelka_status.clear();
        vm.poll_result = ERR_EXEC;  // a lost communication makes the exit
        st.state_query = STATE_QUERY_GATE();
        recorded_end() = RECORDED_END();
        temporary_exit_attempts() = TEMPORARY_EXIT_ATTEMPTS_RECORD();
        temporary_exit_attempts().unwritable = TEMPORARY_EXIT_ATTEMPTS;
        task_end.pause = c.request;
        testing::internal::CaptureStderr();
        EXPECT_EQ(step(), LOOP_ENDED) << c.name;
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(vm.take_calls(), (Strings{"poll", "create_snapshot 0", "poweroff"})) << c.name;
        EXPECT_EQ(temporary_exit_attempts().attempts, 1) << c.name;
        EXPECT_EQ(end().kind, "") << c.name;
        EXPECT_EQ(end().exit_status, 0) << c.name;
        EXPECT_NE(log.find(c.line), std::string::npos) << log;
    }
}

// The wait between two attempts ends when the client asks for the end, not
// ten seconds later.
TEST_F(ControlLoop, WaitBeforeARetryEndsAtTheClientsRequest) {
    std::thread client([] {
        zelka_sleep(0.3);
        zelka_status.quit_request = 1;
        zelka_request_recorded();
    });
    double start = monotonic_now();
    saved.pause(TEMPORARY_EXIT_RETRY_SECONDS);
    double waited = monotonic_now() - start;
    client.join();
    EXPECT_LT(waited, TEMPORARY_EXIT_RETRY_SECONDS / 2);
}

// The first checkpoint waits for the interval plus the random offset; later
// ones for the interval alone.
TEST_F(ControlLoop, CheckpointsFollowIntervalAndOffset) {
    st.checkpoint_interval = 600;
    st.checkpoint_offset = 123;
    zelka_runtime::ready_to_checkpoint = true;
    st.elapsed_time = 722;
    EXPECT_EQ(step(), LOOP_CONTINUE);
    EXPECT_EQ(vm.take_calls(), (Strings{"poll"}));
    st.elapsed_time = 723;
    st.current_cpu_time = 40;
    EXPECT_EQ(step(), LOOP_CONTINUE);
    EXPECT_EQ(vm.take_calls(), (Strings{"create_snapshot 723"}));
    EXPECT_EQ(st.last_checkpoint_elapsed_time, 723);
    EXPECT_EQ(st.last_checkpoint_cpu_time, 40);
    EXPECT_EQ(st.checkpoint_offset, 0);
    EXPECT_NE(read_file("vbox_checkpoint.xml").find("<elapsed_time>723.000000</elapsed_time>"), std::string::npos);

    zelka_runtime::ready_to_checkpoint = true;
    st.elapsed_time = 1322;
    step();
    EXPECT_EQ(vm.take_calls(), (Strings{"poll"}));
    st.elapsed_time = 1323;
    step();
    EXPECT_EQ(vm.take_calls(), (Strings{"create_snapshot 1323"}));
}

TEST_F(ControlLoop, FailedCheckpointIsATemporaryExit) {
    vm.disable_automatic_checkpoints = true;
    vm.snapshot_result = ERR_EXEC;
    zelka_runtime::ready_to_checkpoint = true;
    EXPECT_EQ(step(), LOOP_ENDED);
    EXPECT_EQ(vm.take_calls(), (Strings{"poll", "create_snapshot 0", "poweroff"}));
    EXPECT_EQ(end().message, "VM job unmanageable, restarting later.");
}

// A checkpoint the engine had to skip banks nothing and ends nothing; the
// next try waits for the interval.
TEST_F(ControlLoop, SkippedCheckpointBanksNothingAndGoesOn) {
    st.checkpoint_interval = 600;
    st.checkpoint_offset = 0;
    st.last_checkpoint_cpu_time = 5;
    st.checkpoint.update(100, 5);
    vm.snapshot_result = ERR_CHECKPOINT_SKIPPED;
    zelka_runtime::ready_to_checkpoint = true;
    st.elapsed_time = 700;
    st.current_cpu_time = 40;
    EXPECT_EQ(step(), LOOP_CONTINUE);
    EXPECT_EQ(vm.take_calls(), (Strings{"poll", "create_snapshot 700"}));
    EXPECT_EQ(end().kind, "");
    EXPECT_EQ(st.last_checkpoint_cpu_time, 5);
    EXPECT_NE(read_file("vbox_checkpoint.xml").find("<elapsed_time>100.000000</elapsed_time>"), std::string::npos);
    st.elapsed_time = 701;
    step();
    Strings calls = vm.take_calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "create_snapshot 701"), 0);
}

TEST_F(ControlLoop, DurationReachedWritesTheOutputFile) {
    vm.job_duration = 100;
    vm.enable_mirk_dataformat = true;
    st.elapsed_time = 100;
    EXPECT_EQ(step(), LOOP_CONTINUE);
    EXPECT_DOUBLE_EQ(st.fraction_done, 1.0);
    st.elapsed_time = 100.5;
    EXPECT_EQ(step(), LOOP_ENDED);
    EXPECT_EQ(end().kind, "finish");
    EXPECT_EQ(end().value, 0);
    EXPECT_EQ(read_file("output"), "Work Unit completed!\n");
}

// The output file comes before the finish file: one that cannot be written
// is tried again like the finish file, with an error line, and the success
// is written only once the output is there.
TEST_F(ControlLoop, UnwritableOutputFileIsRetriedBeforeTheFinishFile) {
    vm.job_duration = 100;
    vm.enable_mirk_dataformat = true;
    st.elapsed_time = 100.5;
    ASSERT_EQ(mkdir("output", 0700), 0);
    task_end.pause = [](double) {
        if (++temporary_exit_attempts().pauses == 2) rmdir("output");
    };
    testing::internal::CaptureStderr();
    EXPECT_EQ(step(), LOOP_ENDED);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(read_file("output"), "Work Unit completed!\n");
    EXPECT_EQ(finish_attempts().attempts, 1);
    EXPECT_EQ(end().kind, "finish");
    EXPECT_EQ(end().value, 0);
    EXPECT_NE(log.find("): ERROR: can't write the output file: "), std::string::npos) << log;
    EXPECT_EQ(log.find("can't write the finish file"), std::string::npos) << log;
}

// An elapsed time that is no number never counts as past the duration.
TEST_F(ControlLoop, ElapsedTimeThatIsNoNumberDoesNotEndTheJob) {
    vm.job_duration = 100;
    st.elapsed_time = std::nan("");
    EXPECT_EQ(step(), LOOP_CONTINUE);
    EXPECT_EQ(end().kind, "");
}

TEST_F(ControlLoop, ProgressFromMissingFileIsReportedAsStarted) {
    vm.fraction_done_filename = "progress";
    step();
    EXPECT_DOUBLE_EQ(st.fraction_done, 0.001);
    write_file("shared/progress", "0.4\n");
    step();
    EXPECT_DOUBLE_EQ(st.fraction_done, 0.4);
}

// Paced by time: iterations woken by a churn of requests come much faster
// than once a second, and every other one finds the task suspended.
TEST_F(ControlLoop, PeriodicWorkKeepsItsPeriodUnderChurn) {
    st.starting_cpu_time = 100;
    vm.cpu_time = 7;
    vm.enable_network = true;
    st.aid.global_prefs.daily_xfer_limit_mb = 100;
    vm.bytes_sent = 5;
    double t = 1000;
    step_at(t);
    vm.take_calls();
    // Ten seconds of suspend/resume pairs, one request every 0.25 s.
    for (int i = 0; i < 40; i++) {
        zelka_status.suspended = i % 2 == 0;
        t += 0.25;
        step_at(t);
    }
    EXPECT_EQ(st.current_cpu_time, 107);
    EXPECT_EQ(st.bytes_sent, 0);
    // The byte counts come after 600 s of the loop's clock, not 600 iterations.
    zelka_status.suspended = 0;
    step_at(1599);
    EXPECT_EQ(st.bytes_sent, 0);
    step_at(1600);
    EXPECT_EQ(st.bytes_sent, 5);
}

// A large upload file is copied on at every pass, not only with the
// periodic work ten seconds apart, and asked for as soon as its copy is whole.
TEST_F(ControlLoop, AnUploadCopyGoesOnAtEveryPass) {
    trigger_clock = [] { return trigger_test_clock() += 0.1; };
    write_file("shared/big", std::string(GUEST_COPY_BLOCK * 12, 'd'));
    vm.intermediate_uploads.assign(1, VBOX_INTERMEDIATE_UPLOAD());
    vm.intermediate_uploads[0].file = "big";
    testing::internal::CaptureStderr();
    double t = 1000;
    step_at(t);
    step_at(t += 10);
    EXPECT_TRUE(upload_copy_pending());
    for (int i = 0; i < 9 && !vm.intermediate_uploads[0].reported; i++) step_at(t += 1);
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(vm.intermediate_uploads[0].reported) << "asked for within the periodic work's ten seconds";
    EXPECT_TRUE(zelka_file_exists("zelka_ufr_big"));
    forget_upload_copies();
}

TEST_F(ControlLoop, NetworkSuspensionFollowsTheClient) {
    vm.enable_network = true;
    zelka_status.network_suspended = 1;
    step();
    EXPECT_EQ(vm.take_calls(), (Strings{"poll", "network off"}));
    step();
    EXPECT_EQ(vm.take_calls(), (Strings{}));
    zelka_status.network_suspended = 0;
    step();
    EXPECT_EQ(vm.take_calls(), (Strings{"network on"}));
}

TEST_F(ControlLoop, AClientRequestEndsThePacingSleepAndOnlyTheRealTimeCounts) {
    zelka_wait_for_request(0);
    // Recorded while the iteration ran: the sleep does not even begin.
    zelka_request_recorded();
    pace_iteration(st, vm, monotonic_now() - 0.2);
    EXPECT_NEAR(st.elapsed_time, 0.2, 0.1);
    // Recorded during the sleep: it ends there.
    std::thread timer([] {
        zelka_sleep(0.1);
        zelka_request_recorded();
    });
    double t0 = monotonic_now();
    pace_iteration(st, vm, t0);
    timer.join();
    EXPECT_LT(monotonic_now() - t0, 0.6);
    EXPECT_NEAR(st.elapsed_time, 0.3, 0.15);
}

#ifdef __linux__
// Runs as a child of SafetyNetAndPacingHoldWhenTheWallClockSteps, with the
// wall clock stepped: four iterations as the loop runs them.
TEST_F(ControlLoop, SteppedClockChild) {
    if (!getenv("ZELKA_LOOP_CLOCK_CHILD")) GTEST_SKIP() << "runs only as the child of the stepped-clock test";
    st.state_query.poll_period = 2;
    for (int i = 0; i < 4; i++) control_loop_iteration(st, vm);
    int polls = 0;
    for (const std::string& call : vm.take_calls()) polls += call == "poll";
    printf("polls=%d elapsed=%.1f\n", polls, st.elapsed_time);
}

// A wall clock set back by a day neither stops the safety-net query nor
// the elapsed time; one set forward does not make them race.
TEST(ControlLoopWallClock, SafetyNetAndPacingHoldWhenTheWallClockSteps) {
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    ASSERT_GT(n, 0);
    self[n] = 0;
    const char* asan = getenv("ASAN_OPTIONS");
    std::string asan_options = std::string(asan ? asan : "") + ":verify_asan_link_order=0";
    for (const char* step : {"-86400", "86400"}) {
        SCOPED_TRACE(step);
        setenv("LD_PRELOAD", ZELKA_WALL_CLOCK_STEP_LIB, 1);
        setenv("ASAN_OPTIONS", asan_options.c_str(), 1);
        setenv("ZELKA_WALL_STEP", step, 1);
        setenv("ZELKA_WALL_STEP_AFTER", "0.5", 1);
        setenv("ZELKA_LOOP_CLOCK_CHILD", "1", 1);
        std::string out;
        int rc = vbox_exec({self, "--gtest_filter=ControlLoop.SteppedClockChild"}, out, 30);
        for (const char* name : {"LD_PRELOAD", "ZELKA_WALL_STEP", "ZELKA_WALL_STEP_AFTER", "ZELKA_LOOP_CLOCK_CHILD"}) {
            unsetenv(name);
        }
        if (asan) {
            setenv("ASAN_OPTIONS", asan, 1);
        } else {
            unsetenv("ASAN_OPTIONS");
        }
        ASSERT_EQ(rc, 0) << out;
        // The first iteration and the one two seconds later ask.
        EXPECT_NE(out.find("polls=2 elapsed=4.0\n"), std::string::npos) << out;
    }
}
#endif

// An iteration banks the time the VM ran in it, by the state the loop kept
// it in: a request that cuts the wait short changes that state only when
// the next iteration acts on it. Times are from the iteration's start.
TEST_F(ControlLoopClock, AnIterationBanksWhatTheVmRan) {
    struct Case {
        const char* name;
        bool paused;       // the VM's state as the iteration leaves it
        double changed;    // when the iteration paused or resumed it (-1: it did not)
        double woken;      // when a request ended the wait (-1: not woken)
        bool suspend;      // the client's flag at the end of the wait
        double banked;
    };
    const Case cases[] = {
        {"running, not woken", false, -1, -1, false, 1},
        {"running, woken by a suspend", false, -1, 0.4, true, 0.4},
        {"paused, woken by a resume", true, -1, 0.4, false, 0},
        {"paused, not woken", true, -1, -1, true, 0},
        {"paused by this iteration, not woken", true, 0.3, -1, true, 0.3},
        {"resumed by this iteration, woken by a suspend", false, 0.2, 0.7, true, 0.5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        st.elapsed_time = 100;
        zelka_status.suspended = c.suspend;
        vm.suspended = c.paused;
        double start = 50;
        st.vm_state_changed_at = c.changed < 0 ? 0 : start + c.changed;
        if (c.woken >= 0) {
            fake_now = start + c.woken;
            zelka_request_recorded();
        } else {
            // The iteration's work took 0.95 s; the wait sleeps out the rest.
            fake_now = start + 0.95;
        }
        pace_iteration(st, vm, start);
        EXPECT_NEAR(st.elapsed_time, 100 + c.banked, 1e-9);
        EXPECT_EQ(st.vm_state_changed_at, 0);
    }
}

// An iteration longer than its second (a slow snapshot, a tool answering
// late) banks all the VM ran in it, however long, and nothing of the time a
// snapshot held it paused.
TEST_F(ControlLoopClock, ALongIterationBanksAllTheVmRan) {
    struct Case {
        const char* name;
        double took;      // the iteration's work, in seconds
        bool paused;      // the client has the VM paused
        double snapshot;  // seconds a snapshot of the iteration held the VM paused
        double banked;
    };
    const Case cases[] = {
        {"running, 2.5 s", 2.5, false, 0, 2.5},
        {"running, 59 s", 59, false, 0, 59},
        {"running, 90 s", 90, false, 0, 90},
        {"running, an hour", 3600, false, 0, 3600},
        {"paused, 90 s", 90, true, 0, 0},
        {"running, 90 s of which a snapshot paused it 70 s", 90, false, 70, 20},
        {"running, a snapshot paused it 0.4 s of the second", 0.5, false, 0.4, 0.6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        st.elapsed_time = 100;
        vm.suspended = c.paused;
        zelka_status.suspended = c.paused;
        vm.snapshot_paused_seconds = c.snapshot;
        double start = 1000;
        fake_now = start + c.took;
        pace_iteration(st, vm, start);
        EXPECT_NEAR(st.elapsed_time, 100 + c.banked, 1e-9);
        EXPECT_EQ(vm.snapshot_paused_seconds, 0);
    }
}

// A state query cut off at its limit is asked again, up to three in a row;
// any other failure, or the third timeout, gives up on the hypervisor for
// now. The VM is then kept with a snapshot of where it is (its times
// banked, the hung queries' included) and powered off, so that the next
// run loses no work. Whole iterations run: a timed-out query takes its 45 s.
TEST_F(ControlLoopClock, TimedOutStateQueriesAreAskedAgainBeforeTheWorkIsKeptForLater) {
    struct Case {
        const char* name;
        std::vector<int> results;  // of the iterations' queries, in order
        bool gives_up;
        int notes;                 // "asked again" lines
    };
    const Case cases[] = {
        {"a failure", {ERR_EXEC}, true, 0},
        {"one timeout", {ERR_TIMEOUT, 0}, false, 1},
        {"two timeouts", {ERR_TIMEOUT, ERR_TIMEOUT, 0}, false, 2},
        {"three timeouts", {ERR_TIMEOUT, ERR_TIMEOUT, ERR_TIMEOUT}, true, 2},
        {"answers in between", {ERR_TIMEOUT, ERR_TIMEOUT, 0, ERR_TIMEOUT, ERR_TIMEOUT, 0}, false, 4},
        {"a timeout, then a failure", {ERR_TIMEOUT, ERR_EXEC}, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        st = TOVREL_STATE();
        st.state_query.poll_period = 1;
        st.elapsed_time = 42;
        st.current_cpu_time = 7;
        recorded_end() = RECORDED_END();
        unlink("vbox_checkpoint.xml");
        vm.online = true;
        fake_now = 100;
        double ran = 0;
        vm.on_poll = [&] {
            double took = vm.poll_result == ERR_TIMEOUT ? 45 : 1;
            fake_now += took;
            ran += took;
        };
        testing::internal::CaptureStderr();
        LOOP_STEP last = LOOP_CONTINUE;
        for (size_t i = 0; i < c.results.size(); i++) {
            vm.poll_result = c.results[i];
            last = control_loop_iteration(st, vm);
            if (i + 1 < c.results.size()) {
                EXPECT_EQ(last, LOOP_CONTINUE) << i;
            }
        }
        vm.on_poll = nullptr;
        std::string log = testing::internal::GetCapturedStderr();
        Strings calls = vm.take_calls();
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "poll"), static_cast<long>(c.results.size()));
        size_t notes = 0;
        for (size_t at = 0; (at = log.find("): NOTE: The VM state query did not answer within 45 seconds (", at)) !=
                            std::string::npos;
             at++) {
            notes++;
        }
        EXPECT_EQ(notes, static_cast<size_t>(c.notes)) << log;
        if (c.notes > 0) {
            EXPECT_NE(log.find("): NOTE: The VM state query did not answer within 45 seconds (1 of 3 tries in a "
                               "row); asking again, for about 135 seconds in all before giving up.\n"),
                      std::string::npos)
                << log;
        }
        if (!c.gives_up) {
            EXPECT_EQ(last, LOOP_CONTINUE);
            EXPECT_EQ(end().kind, "");
            continue;
        }
        EXPECT_EQ(last, LOOP_ENDED);
        const std::string banked = std::to_string(42 + static_cast<int>(ran));
        EXPECT_EQ(Strings(calls.end() - 2, calls.end()), (Strings{"create_snapshot " + banked, "poweroff"}));
        EXPECT_EQ(end().kind, "temporary_exit");
        EXPECT_EQ(end().value, 86400);
        EXPECT_EQ(end().message, "VM job unmanageable, restarting later.");
        EXPECT_NE(log.find("): ERROR: Tovrel lost communication with VirtualBox, rescheduling task for a later "
                           "time.\n"),
                  std::string::npos)
            << log;
        EXPECT_NE(read_file("vbox_checkpoint.xml").find("<elapsed_time>" + banked + ".000000</elapsed_time>"),
                  std::string::npos)
            << read_file("vbox_checkpoint.xml");
    }
}

// A suspend that woke the loop: the VM ran until the next iteration paused
// it, and a resume counts from the moment the VM runs again.
TEST_F(ControlLoopClock, SuspendAndResumeBankTheRunningTimeAroundThem) {
    fake_now = 10;
    double start = fake_now;
    step_at(start);
    fake_now = 10.4;
    zelka_status.suspended = 1;
    zelka_request_recorded();
    pace_iteration(st, vm, start);
    EXPECT_NEAR(st.elapsed_time, 0.4, 1e-9);

    start = fake_now;
    step_at(start);
    EXPECT_TRUE(vm.suspended);
    fake_now = 11.4;
    pace_iteration(st, vm, start);
    EXPECT_NEAR(st.elapsed_time, 0.4, 1e-9);

    start = fake_now = 20;
    zelka_status.suspended = 0;
    step_at(start);
    EXPECT_FALSE(vm.suspended);
    fake_now = 20.25;
    zelka_request_recorded();
    pace_iteration(st, vm, start);
    EXPECT_NEAR(st.elapsed_time, 0.65, 1e-9);
}

}  // namespace

// The ways the loop ends a task for good.
struct FINISH_CAUSE {
    const char* name;
    void (*arrange)(FAKE_VM& vm, TOVREL_STATE& st);
    int status;
    Strings clean_up;  // the VM's calls of the clean-up
};

const FINISH_CAUSE finish_causes[] = {
    {"duration reached",
     [](FAKE_VM& vm, TOVREL_STATE& st) {
         vm.job_duration = 100;
         st.elapsed_time = 100.5;
     },
     0, {"cleanup"}},
    {"completion file 0",
     [](FAKE_VM& vm, TOVREL_STATE&) {
         vm.completion_trigger_file = "done";
         std::ofstream("shared/done") << "0\n0\n";
         completion_file_exists(vm);
         trigger_test_clock() += TRIGGER_STABLE_SECONDS;
     },
     0, {"cleanup"}},
    {"VM exited",
     [](FAKE_VM& vm, TOVREL_STATE& st) {
         vm.online = false;
         st.elapsed_time = 50;
     },
     0, {"cleanup", "dump_hypervisor_logs"}},
    {"completion file 1",
     [](FAKE_VM& vm, TOVREL_STATE&) {
         vm.completion_trigger_file = "done";
         std::ofstream("shared/done") << "1\n0\n";
         completion_file_exists(vm);
         trigger_test_clock() += TRIGGER_STABLE_SECONDS;
     },
     1, {"cleanup"}},
};

void PrintTo(const FINISH_CAUSE& cause, std::ostream* os) { *os << cause.name; }

class UnwritableFinish : public ControlLoop, public testing::WithParamInterface<FINISH_CAUSE> {};

// The finish file comes before the clean-up: one that cannot be written is
// tried again (the VM powered off meanwhile), and the task is cleaned up
// only once it is written.
TEST_P(UnwritableFinish, IsRetriedBeforeTheCleanUp) {
    GetParam().arrange(vm, st);
    finish_attempts().unwritable = 2;
    testing::internal::CaptureStderr();
    EXPECT_EQ(step(), LOOP_ENDED);
    std::string log = testing::internal::GetCapturedStderr();
    Strings calls{"poll", "poweroff"};
    calls.insert(calls.end(), GetParam().clean_up.begin(), GetParam().clean_up.end());
    EXPECT_EQ(vm.take_calls(), calls);
    EXPECT_EQ(finish_attempts().attempts, 3);
    EXPECT_EQ(temporary_exit_attempts().pauses, 2);
    EXPECT_EQ(end().kind, "finish");
    EXPECT_EQ(end().value, GetParam().status);
    EXPECT_NE(log.find("): ERROR: can't write the finish file: "), std::string::npos) << log;
}

// Never written: a success ends as after a quit (status 0, no end file, the
// VM kept) so that the client runs the task again and the next run finishes
// it; never as a quit with the VM gone, which would redo the whole work. A
// failure is cleaned up and its status is the process's.
TEST_P(UnwritableFinish, NeverWrittenSuccessKeepsTheVm) {
    GetParam().arrange(vm, st);
    bool success = GetParam().status == 0;
    finish_attempts().unwritable = TEMPORARY_EXIT_ATTEMPTS;
    testing::internal::CaptureStderr();
    EXPECT_EQ(step(), LOOP_ENDED);
    std::string log = testing::internal::GetCapturedStderr();
    Strings calls{"poll", "poweroff"};
    if (!success) calls.insert(calls.end(), GetParam().clean_up.begin(), GetParam().clean_up.end());
    EXPECT_EQ(vm.take_calls(), calls);
    EXPECT_EQ(finish_attempts().attempts, TEMPORARY_EXIT_ATTEMPTS);
    EXPECT_EQ(end().kind, "");
    EXPECT_EQ(end().exit_status, GetParam().status);
    const char* give_up = success ? "): ERROR: the finish file could not be written; ending as after a quit (status 0, "
                                    "no end file), so that the client runs the task again; the VM is kept for the "
                                    "next run.\n"
                                  : "): ERROR: the finish file could not be written; ending with status 1, no end "
                                    "file.\n";
    EXPECT_NE(log.find(give_up), std::string::npos) << log;
}

// The client's quit ends the wait at once, its abort ends the task.
TEST_P(UnwritableFinish, ClientRequestEndsTheWait) {
    struct Case { const char* name; void (*request)(double); int exit_status; Strings calls; };
    const Case cases[] = {
        {"quit", [](double) { zelka_status.quit_request = 1; }, GetParam().status,
         GetParam().status == 0 ? Strings{"poll", "poweroff"} : Strings{"poll", "poweroff", "cleanup"}},
        {"abort", [](double) { zelka_status.abort_request = 1; }, -1,
         {"poll", "poweroff", "reset_vm_process_priority", "cleanup", "dump_hypervisor_logs"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        zelka_status.quit_request = zelka_status.abort_request = 0;
        recorded_end() = RECORDED_END();
        finish_attempts() = TEMPORARY_EXIT_ATTEMPTS_RECORD();
        finish_attempts().unwritable = TEMPORARY_EXIT_ATTEMPTS;
        st.state_query = STATE_QUERY_GATE();
        GetParam().arrange(vm, st);
        task_end.pause = c.request;
        testing::internal::CaptureStderr();
        EXPECT_EQ(step(), LOOP_ENDED);
        testing::internal::GetCapturedStderr();
        Strings calls = vm.take_calls();
        calls.erase(std::remove(calls.begin(), calls.end(), "reset_vm_process_priority"), calls.end());
        Strings expected = c.calls;
        expected.erase(std::remove(expected.begin(), expected.end(), "reset_vm_process_priority"), expected.end());
        EXPECT_EQ(calls, expected);
        EXPECT_EQ(finish_attempts().attempts, 1);
        if (c.exit_status == -1) {
            EXPECT_EQ(end().kind, "finish");
            EXPECT_EQ(end().value, EXIT_ABORTED_BY_CLIENT);
        } else {
            EXPECT_EQ(end().exit_status, c.exit_status);
        }
    }
    zelka_status.quit_request = zelka_status.abort_request = 0;
}

std::string finish_cause_name(const testing::TestParamInfo<FINISH_CAUSE>& info) {
    std::string name = info.param.name;
    for (char& ch : name) {
        if (ch == ' ') ch = '_';
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(Causes, UnwritableFinish, testing::ValuesIn(finish_causes), finish_cause_name);

// The ways the loop takes a checkpoint: at its interval, and before it
// stops for now.
struct CHECKPOINT_CAUSE {
    const char* name;
    void (*arrange)(FAKE_VM& vm, TOVREL_STATE& st);
};

const CHECKPOINT_CAUSE checkpoint_causes[] = {
    {"interval passed",
     [](FAKE_VM&, TOVREL_STATE& st) {
         st.checkpoint_interval = 600;
         zelka_runtime::ready_to_checkpoint = true;
     }},
    {"quit with saved state",
     [](FAKE_VM& vm, TOVREL_STATE&) {
         vm.enable_vm_savestate_usage = true;
         zelka_status.quit_request = 1;
     }},
    {"guest temporary exit",
     [](FAKE_VM& vm, TOVREL_STATE&) {
         vm.temporary_exit_trigger_file = "later";
         std::ofstream("shared/later") << "600\n0\n";
         temporary_exit_file_exists(vm);
         trigger_test_clock() += TRIGGER_STABLE_SECONDS;
     }},
    {"saved outside",
     [](FAKE_VM& vm, TOVREL_STATE&) {
         vm.online = false;
         vm.saved = true;
         vm.log_change = true;
     }},
    {"hypervisor not answering", [](FAKE_VM& vm, TOVREL_STATE&) { vm.poll_result = ERR_EXEC; }},
};

void PrintTo(const CHECKPOINT_CAUSE& cause, std::ostream* os) { *os << cause.name; }

// The times of the previous checkpoint are on file (elapsed 100 s, CPU
// 40 s); the snapshot is taken at 700 s with 300 s of CPU time.
// On the test's clock, standing still: the times banked are exactly those set.
class CheckpointFile : public ControlLoopClock, public testing::WithParamInterface<CHECKPOINT_CAUSE> {
protected:
    void SetUp() override {
        ControlLoopClock::SetUp();
        ASSERT_EQ(st.checkpoint.update(100, 40), 0);
        st.last_checkpoint_elapsed_time = 100;
        st.last_checkpoint_cpu_time = 40;
        st.elapsed_time = 700;
        st.current_cpu_time = 300;
        // What the runtime would report as banked once told of a checkpoint.
        zelka_runtime::last_checkpoint_cpu_time = -1;
        GetParam().arrange(vm, st);
    }
    void TearDown() override {
        zelka_runtime::last_checkpoint_cpu_time = 0;
        ControlLoopClock::TearDown();
    }
    std::string run_step() {
        testing::internal::CaptureStderr();
        step();
        std::string log = testing::internal::GetCapturedStderr();
        Strings calls = vm.take_calls();
        EXPECT_NE(std::find(calls.begin(), calls.end(), "create_snapshot 700"), calls.end());
        return log;
    }
};

// A snapshot whose times could not be stored is no completed checkpoint:
// the failure is logged, the client is not told, and what it banked stays
// what the file holds, which is what a restart restores.
TEST_P(CheckpointFile, NotWrittenIsNotCompleted) {
    ASSERT_EQ(mkdir("vbox_checkpoint.xml.tmp", 0755), 0);
    std::string log = run_step();
    EXPECT_NE(log.find("): ERROR: Checkpoint not completed: can't write the checkpoint file: "), std::string::npos)
        << log;
    EXPECT_NE(log.find("; the times of the previous checkpoint stay banked.\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("Checkpoint completed."), std::string::npos) << log;
    EXPECT_EQ(zelka_runtime::last_checkpoint_cpu_time, -1) << "reported to the client as completed";
    EXPECT_EQ(st.last_checkpoint_cpu_time, 40);
    std::string file = read_file("vbox_checkpoint.xml");
    EXPECT_NE(file.find("<elapsed_time>100.000000</elapsed_time>"), std::string::npos) << file;
    EXPECT_NE(file.find("<cpu_time>40.000000</cpu_time>"), std::string::npos) << file;
}

TEST_P(CheckpointFile, WrittenIsCompleted) {
    std::string log = run_step();
    EXPECT_NE(log.find("): Checkpoint completed.\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("Checkpoint not completed"), std::string::npos) << log;
    EXPECT_NE(zelka_runtime::last_checkpoint_cpu_time, -1);
    EXPECT_NE(read_file("vbox_checkpoint.xml").find("<elapsed_time>700.000000</elapsed_time>"), std::string::npos);
}

std::string checkpoint_cause_name(const testing::TestParamInfo<CHECKPOINT_CAUSE>& info) {
    std::string name = info.param.name;
    for (char& ch : name) {
        if (ch == ' ') ch = '_';
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(Causes, CheckpointFile, testing::ValuesIn(checkpoint_causes), checkpoint_cause_name);

// A checkpoint file that cannot be written is tried again an interval
// later, not at every iteration; the next one that is written counts.
TEST_F(ControlLoop, AnUnwrittenCheckpointIsTriedAgainAnIntervalLater) {
    st.checkpoint_interval = 600;
    zelka_runtime::ready_to_checkpoint = true;
    ASSERT_EQ(mkdir("vbox_checkpoint.xml.tmp", 0755), 0);
    st.elapsed_time = 600;
    st.current_cpu_time = 30;
    testing::internal::CaptureStderr();
    step();
    EXPECT_EQ(vm.take_calls(), (Strings{"poll", "create_snapshot 600"}));
    st.elapsed_time = 601;
    step();
    Strings calls = vm.take_calls();
    EXPECT_EQ(std::find(calls.begin(), calls.end(), "create_snapshot 601"), calls.end());
    ASSERT_EQ(rmdir("vbox_checkpoint.xml.tmp"), 0);
    st.elapsed_time = 1200;
    st.current_cpu_time = 60;
    step();
    std::string log = testing::internal::GetCapturedStderr();
    calls = vm.take_calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "create_snapshot 1200"), calls.end());
    EXPECT_EQ(st.last_checkpoint_cpu_time, 60);
    EXPECT_FALSE(zelka_runtime::ready_to_checkpoint);
    EXPECT_NE(log.find("): Checkpoint completed.\n"), std::string::npos) << log;
}
