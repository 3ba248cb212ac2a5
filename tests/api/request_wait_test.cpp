/*
 * Tests that zelka_wait_for_request returns true once a request is on record and false when its
 * time runs out. The test plays the client by putting messages into the in-memory channels;
 * ticks() then runs the timer's loop body, which reads them and records the requests. A wait that
 * returns true uses up the record, so the order of ticks and waits matters in each test.
 */
#include "api/request_wait.h"

#include <csignal>
#include <pthread.h>
#include <thread>

#include "lib/util.h"
#include "runtime_fixture.h"

namespace {

using namespace zelka_runtime;

struct RequestWait : RuntimeFixture {
    void SetUp() override {
        RuntimeFixture::SetUp();
        zelka_wait_for_request(0);  // forget what earlier tests recorded
    }
};

TEST_F(RequestWait, EveryKindOfRequestEndsTheWaitAndOtherMessagesDoNot) {
    struct Case {
        const char* control;    // process-control message, or null
        const char* heartbeat;  // heartbeat message, or null
        bool wakes;
    };
    // Rows run in order on the same record.
    const Case cases[] = {
        {"<suspend/>", nullptr, true},
        {"<suspend/>", nullptr, false},
        {"<resume/>", nullptr, true},
        {"<reread_app_info/>", nullptr, true},
        {"<something_else/>", nullptr, false},
        {nullptr, "<heartbeat/>", false},
        {nullptr, "<heartbeat/><suspend_network/>", true},
        {nullptr, "<heartbeat/><suspend_network/>", false},
        {nullptr, "<heartbeat/>", true},
        {"<quit/>", nullptr, true},
        {"<abort/>", nullptr, true},
    };
    // What counts is a change of state: the second suspend wakes nobody, and the last plain
    // heartbeat does, because it lifts the network suspension set two rows earlier.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.control ? c.control : c.heartbeat);
        if (c.control) {
            ASSERT_TRUE(block.process_control.send_msg(c.control));
        }
        if (c.heartbeat) {
            ASSERT_TRUE(block.heartbeat.send_msg(c.heartbeat));
        }
        // The request is recorded before the wait begins, so a waking row has to return at once
        // although it may wait 5 seconds.
        ticks(1);
        double t0 = dtime();
        EXPECT_EQ(zelka_wait_for_request(c.wakes ? 5 : 0.05), c.wakes);
        EXPECT_LT(dtime() - t0, 1.0);
    }
}

TEST_F(RequestWait, ALostClientEndsTheWait) {
    // The fixture starts heartbeat_giveup_count at 300: that many silent ticks are still
    // tolerated, and the client counts as lost within the next ten.
    ticks(300);
    EXPECT_FALSE(zelka_wait_for_request(0));
    ticks(10);
    EXPECT_EQ(zelka_status.no_heartbeat, 1);
    EXPECT_TRUE(zelka_wait_for_request(5));
}

TEST_F(RequestWait, ASleepingThreadWakesWhenTheTimerThreadRecordsARequest) {
    double waited = -1;
    bool requested = false;
    std::thread sleeper([&] {
        double t0 = dtime();
        requested = zelka_wait_for_request(10);
        waited = dtime() - t0;
    });
    zelka_sleep(0.2);
    ASSERT_TRUE(block.process_control.send_msg("<suspend/>"));
    ticks(1);
    sleeper.join();
    EXPECT_TRUE(requested);
    EXPECT_LT(waited, 5) << "woken, not timed out";
    EXPECT_FALSE(zelka_wait_for_request(0)) << "one request ends one wait";
}

void ignore_signal(int) {}

TEST_F(RequestWait, SignalsDoNotCutTheSleepShort) {
    // With no SA_RESTART in the zeroed flags, a signal interrupts a blocking call, which is the
    // case under test.
    struct sigaction sa = {}, old;
    sa.sa_handler = ignore_signal;
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
    double waited = 0;
    bool requested = true;
    std::thread sleeper([&] {
        double t0 = dtime();
        requested = zelka_wait_for_request(0.5);
        waited = dtime() - t0;
    });
    for (int i = 0; i < 4; i++) {
        zelka_sleep(0.05);
        pthread_kill(sleeper.native_handle(), SIGUSR1);
    }
    sleeper.join();
    sigaction(SIGUSR1, &old, nullptr);
    EXPECT_FALSE(requested);
    EXPECT_GE(waited, 0.49);
}

}  // namespace
