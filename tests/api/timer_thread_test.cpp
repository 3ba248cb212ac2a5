/*
 * Steps the timer code by calling ticks, or calls its handlers directly, and checks what ends up
 * in zelka_status and the runtime's counters. Messages enter through the heartbeat and
 * process_control channels, and a handled message leaves its channel empty. Ten ticks make one
 * second, so the heartbeat limit of 300 ticks is 30 seconds. Tests that do not set
 * act_on_control_msgs expect requests to be recorded and not carried out.
 */
#include "api/timer_thread.h"

#include <sys/wait.h>

#include "api/status_report.h"
#include "runtime_fixture.h"

namespace {

using namespace zelka_runtime;
using TimerThread = RuntimeFixture;

TEST_F(TimerThread, HeartbeatMessages) {
    struct Case {
        const char* msg;
        int network_suspended;
        double wss;
        double max_wss;
    };
    // Each row starts from wss 7, max_wss 8 and network suspended.
    const Case cases[] = {
        {"<heartbeat/>", 0, 7, 8},
        {"<heartbeat/><wss>1.5e6</wss><max_wss>3e6</max_wss>", 0, 1.5e6, 3e6},
        {"<wss>not a number</wss>", 0, 0, 8},
        {"<wss>1e999</wss><max_wss>inf</max_wss>", 0, 7, 8},
        {"<suspend_network/>", 1, 7, 8},
        {"<suspend_network>1</suspend_network>", 1, 7, 8},
        {"<suspend_network>0</suspend_network>", 0, 7, 8},
    };
    // The preset values separate "left alone" from "set". Text that is no number is stored as 0,
    // while 1e999 and inf are not finite and leave the old value. A message without a
    // suspend_network element clears the network flag.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.msg);
        zelka_status.working_set_size = 7;
        zelka_status.max_working_set_size = 8;
        zelka_status.network_suspended = 1;
        ASSERT_TRUE(block.heartbeat.send_msg(c.msg));
        handle_heartbeat_msg();
        EXPECT_FALSE(block.heartbeat.has_msg());
        EXPECT_EQ(zelka_status.network_suspended, c.network_suspended);
        EXPECT_EQ(zelka_status.working_set_size, c.wss);
        EXPECT_EQ(zelka_status.max_working_set_size, c.max_wss);
    }
}

TEST_F(TimerThread, HeartbeatPostponesTheGiveUp) {
    // Only <heartbeat/> moves the limit: the wss message leaves it at 300, then the heartbeat sets
    // it to 1000 + 300 = 1300.
    interrupt_count = 1000;
    ASSERT_TRUE(block.heartbeat.send_msg("<wss>1</wss>"));
    handle_heartbeat_msg();
    EXPECT_EQ(heartbeat_giveup_count, 300);
    ASSERT_TRUE(block.heartbeat.send_msg("<heartbeat/>"));
    handle_heartbeat_msg();
    EXPECT_EQ(heartbeat_giveup_count, 1300);
}

TEST_F(TimerThread, DeadClientWithoutProcessIdMeansNoHeartbeatFor300Ticks) {
    // The comparison is strict: a count equal to the limit still passes, and one more tick means
    // dead.
    interrupt_count = 300;
    EXPECT_FALSE(client_dead());
    interrupt_count = 301;
    EXPECT_TRUE(client_dead());
}

TEST_F(TimerThread, DeadClientWithProcessIdIsProbedEveryTenSeconds) {
    pid_t gone = fork();
    if (gone == 0) _exit(0);
    // The child must be reaped here. Until then it remains as a zombie whose process id still
    // exists, and a probe would find it.
    ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
    interrupt_count = 5000;  // heartbeats are not consulted
    client_pid = getpid();
    EXPECT_FALSE(client_dead());
    client_pid = gone;
    // The probe is made only when the count is a multiple of 100. At 5001 the missing process
    // therefore goes unnoticed, and at 5100 it is found.
    interrupt_count = 5001;
    EXPECT_FALSE(client_dead());
    interrupt_count = 5100;
    EXPECT_TRUE(client_dead());
}

TEST_F(TimerThread, DeadClientIsRecordedWhenNotActing) {
    ticks(300);
    EXPECT_EQ(zelka_status.no_heartbeat, 0);
    ticks(10);
    EXPECT_EQ(zelka_status.no_heartbeat, 1);
}

TEST_F(TimerThread, ControlMessagesWithoutActing) {
    struct Case {
        const char* msg;
        int suspended, quit, abort, reread;
    };
    // Rows run in order on the same record.
    const Case cases[] = {
        {"<suspend/>", 1, 0, 0, 0},
        {"<resume/>", 0, 0, 0, 0},
        {"<suspend/><resume/>", 0, 0, 0, 0},
        {"<resume/><suspend/>", 0, 0, 0, 0},
        {"<suspend/><reread_app_info/>", 1, 0, 0, 1},
        {"<something_else/>", 1, 0, 0, 1},
        {"<quit/>", 1, 1, 0, 1},
        {"<resume/>", 0, 1, 0, 1},
        {"<abort/>", 0, 1, 1, 1},
    };
    // Resume wins when one message holds both it and suspend, in either order. An unknown element
    // changes nothing. Quit, abort and reread stay set through the later rows, and only suspended
    // goes back to 0.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.msg);
        ASSERT_TRUE(block.process_control.send_msg(c.msg));
        ticks(1);
        EXPECT_FALSE(block.process_control.has_msg());
        EXPECT_EQ(zelka_status.suspended, c.suspended);
        EXPECT_EQ(zelka_status.quit_request, c.quit);
        EXPECT_EQ(zelka_status.abort_request, c.abort);
        EXPECT_EQ(zelka_status.reread_init_data, c.reread);
    }
}

TEST_F(TimerThread, ActingSuspendInsideCriticalSectionIsDeferred) {
    options.act_on_control_msgs = 1;
    in_critical_section = 1;
    handle_process_control_msg("<suspend/>");
    EXPECT_EQ(zelka_status.suspended, 0);
    // The request is remembered while the critical section lasts. The resume that follows cancels
    // it, so no stale suspend is left over for the end of the section.
    EXPECT_TRUE(suspend_request);
    handle_process_control_msg("<resume/>");
    EXPECT_FALSE(suspend_request);
    in_critical_section = 0;
    handle_process_control_msg("<suspend/>");
    EXPECT_EQ(zelka_status.suspended, 1);
}

TEST_F(TimerThread, NetworkGrant) {
    // Without a request the poll gives 0. After zelka_need_network it gives 1 until the client's
    // grant arrives, and zelka_network_done withdraws the request.
    EXPECT_EQ(zelka_network_poll(), 0);
    zelka_need_network();
    EXPECT_EQ(zelka_network_poll(), 1);
    handle_process_control_msg("<network_available/>");
    EXPECT_EQ(zelka_network_poll(), 0);
    zelka_network_done();
    EXPECT_FALSE(want_network);
}

TEST_F(TimerThread, TicksCountElapsedTimeOnlyWhileNotSuspended) {
    ticks(20);
    zelka_status.suspended = 1;
    ticks(30);
    zelka_status.suspended = 0;
    ticks(5);
    // All 20 + 30 + 5 ticks are counted, but the 30 suspended ones add no elapsed time, which
    // leaves 25 ticks of 0.1 s, or 2.5 s.
    EXPECT_EQ(interrupt_count, 55);
    EXPECT_DOUBLE_EQ(zelka_elapsed_time(), 2.5);
}

TEST_F(TimerThread, CheckpointCountdownOncePerSecond) {
    time_until_checkpoint = 2;
    // The countdown drops at ticks 10 and 20, so tick 19 still leaves one second to go. Further
    // ticks hold it at 0 and do not take it negative.
    ticks(19);
    EXPECT_FALSE(ready_to_checkpoint);
    ticks(1);
    EXPECT_TRUE(ready_to_checkpoint);
    ticks(30);
    EXPECT_EQ(time_until_checkpoint, 0);
}

int callback_calls;
void count_callback() {
    callback_calls++;
}

TEST_F(TimerThread, CallbackOncePerSecond) {
    callback_calls = 0;
    zelka_register_timer_callback(count_callback);
    // The calls fall on ticks 10, 20 and 30; the last five ticks do not complete a second.
    ticks(35);
    EXPECT_EQ(callback_calls, 3);
}

TEST_F(TimerThread, FinishingSendsOneLastReportAndIdles) {
    options.send_status_reports = 1;
    finishing = true;
    // The last report goes out on the very next tick, without waiting for a full second, and the
    // disable flag is set with it. The count stays at 0 because neither this tick nor the later
    // ones get as far as counting.
    ticks(1);
    EXPECT_TRUE(zelka_disable_timer_thread);
    EXPECT_NE(take(block.app_status).find("<current_cpu_time>"), std::string::npos);
    ticks(20);
    EXPECT_EQ(interrupt_count, 0);
    EXPECT_FALSE(block.app_status.has_msg());
}

TEST_F(TimerThread, StandaloneTicksTouchNoChannel) {
    // With no shared block, touching any channel would dereference null, so the standalone state
    // has to be respected even though status reports are switched on.
    app_client_shm = nullptr;
    standalone = true;
    options.watch_heartbeat = 0;
    options.send_status_reports = 1;
    ticks(50);
    EXPECT_EQ(interrupt_count, 50);
    EXPECT_EQ(zelka_status.no_heartbeat, 0);
}

TEST_F(TimerThread, StatusCopy) {
    zelka_status.suspended = 1;
    zelka_status.working_set_size = 42;
    ZELKA_STATUS copy;
    EXPECT_EQ(zelka_get_status(&copy), 0);
    EXPECT_EQ(copy.suspended, 1);
    EXPECT_EQ(copy.working_set_size, 42);
    EXPECT_EQ(copy.quit_request, 0);
}

}  // namespace
