/*
 * Checks the text of progress reports and the bookkeeping around checkpoints. Tests set the
 * runtime's shared variables directly, call one function, and read the app_status channel with
 * take, which also empties it; the channel holds one message, so an unread report blocks the next.
 * Explicit report calls get their values as arguments, while update_app_progress adds what was
 * stored earlier by calls such as zelka_fraction_done. StatusReport and Checkpoint name the same
 * fixture and only group the tests.
 */
#include "api/status_report.h"

#include <cmath>

#include "api/checkpoint.h"
#include "lib/error_numbers.h"
#include "runtime_fixture.h"

namespace {

using namespace zelka_runtime;
using StatusReport = RuntimeFixture;

TEST_F(StatusReport, ReportHasThreeElementsAndFailsOnAFullChannel) {
    EXPECT_EQ(zelka_report_app_status(10, 5, 0.25), 0);
    // The first report is still unread, so this one fails, and the values taken below are those of
    // the first call: 10, 5 and 0.25.
    EXPECT_EQ(zelka_report_app_status(11, 5, 0.5), ERR_WRITE);
    EXPECT_EQ(take(block.app_status),
              "<current_cpu_time>1.000000e+01</current_cpu_time>\n"
              "<checkpoint_cpu_time>5.000000e+00</checkpoint_cpu_time>\n"
              "<fraction_done>2.500000e-01</fraction_done>\n");
}

TEST_F(StatusReport, AuxReportAddsWhatIsNotZero) {
    // NAN compares unequal to zero, so its element is written, as "nan".
    EXPECT_EQ(zelka_report_app_status_aux(1, 2, 0.5, 4321, 100, NAN), 0);
    EXPECT_EQ(take(block.app_status),
              "<current_cpu_time>1.000000e+00</current_cpu_time>\n"
              "<checkpoint_cpu_time>2.000000e+00</checkpoint_cpu_time>\n"
              "<fraction_done>5.000000e-01</fraction_done>\n"
              "<other_pid>4321</other_pid>\n"
              "<bytes_sent>100.000000</bytes_sent>\n"
              "<bytes_received>nan</bytes_received>\n");
    EXPECT_EQ(zelka_report_app_status_aux(1, 2, 0.5, 0, 0, 7), 0);
    EXPECT_EQ(take(block.app_status),
              "<current_cpu_time>1.000000e+00</current_cpu_time>\n"
              "<checkpoint_cpu_time>2.000000e+00</checkpoint_cpu_time>\n"
              "<fraction_done>5.000000e-01</fraction_done>\n"
              "<bytes_received>7.000000</bytes_received>\n");
}

TEST_F(StatusReport, ByteCountTooLongForItsElementIsLeftOutWhole) {
    // "%f" of 1e300 is over 300 digits: the element cannot be formatted whole.
    const std::string head =
        "<current_cpu_time>1.000000e+00</current_cpu_time>\n"
        "<checkpoint_cpu_time>2.000000e+00</checkpoint_cpu_time>\n";
    EXPECT_EQ(zelka_report_app_status_aux(1, 2, 0.5, 0, 1e300, 7), 0);
    EXPECT_EQ(take(block.app_status), head +
              "<fraction_done>5.000000e-01</fraction_done>\n"
              "<bytes_received>7.000000</bytes_received>\n");
    // The same limit applies to the stored counters, now with the oversized value on the received
    // side. No fraction was stored, so that element is missing too.
    zelka_network_usage(7, 1e300);
    update_app_progress(1, 2);
    EXPECT_EQ(take(block.app_status), head + "<bytes_sent>7.000000</bytes_sent>\n");
}

TEST_F(StatusReport, StandaloneReportsSucceedWithoutWriting) {
    standalone = true;
    EXPECT_EQ(zelka_report_app_status(10, 5, 0.25), 0);
    // The second call succeeds with nothing taken in between, whereas a report sent through the
    // channel would fail here with ERR_WRITE.
    EXPECT_EQ(zelka_report_app_status(10, 5, 0.25), 0);
    update_app_progress(1, 1);
    EXPECT_FALSE(block.app_status.has_msg());
}

TEST_F(StatusReport, TimerReportMapsProgressIntoTheRunsShare) {
    // Nothing else has been stored yet, so only the two CPU times appear.
    update_app_progress(3, 2);
    EXPECT_EQ(take(block.app_status),
              "<current_cpu_time>3.000000e+00</current_cpu_time>\n"
              "<checkpoint_cpu_time>2.000000e+00</checkpoint_cpu_time>\n");
    // This run covers the upper half of the task, so its own progress of 0.5 is reported as 0.5 +
    // 0.5 * (1.0 - 0.5) = 0.75.
    fraction_done_start = 0.5;
    fraction_done_end = 1.0;
    zelka_fraction_done(0.5);
    zelka_need_network();
    zelka_network_usage(10, 20);
    update_app_progress(3, 2);
    EXPECT_EQ(take(block.app_status),
              "<current_cpu_time>3.000000e+00</current_cpu_time>\n"
              "<checkpoint_cpu_time>2.000000e+00</checkpoint_cpu_time>\n"
              "<want_network>1</want_network>\n"
              "<fraction_done>7.500000e-01</fraction_done>\n"
              "<bytes_sent>10.000000</bytes_sent>\n"
              "<bytes_received>20.000000</bytes_received>\n");
    // A full channel drops the report.
    ASSERT_TRUE(block.app_status.send_msg("unread"));
    // Unlike zelka_report_app_status, this call's outcome is not checked; the test only shows that
    // the unread message is not overwritten.
    update_app_progress(4, 2);
    EXPECT_EQ(take(block.app_status), "unread");
}

TEST_F(StatusReport, TimerReportsOncePerSecondUnlessSuspended) {
    options.send_status_reports = 1;
    // A tick is a tenth of a second, so ten ticks reach the next report.
    ticks(10);
    EXPECT_NE(take(block.app_status), "");
    zelka_status.suspended = 1;
    ticks(10);
    EXPECT_EQ(take(block.app_status), "");
}

TEST_F(StatusReport, CpuTimeIncludesEarlierRuns) {
    initial_wu_cpu_time = 1000;
    double t = measure_wu_cpu_time();
    EXPECT_GE(t, 1000);
    // The thread's CPU clock is read again after t was taken and can only have grown, so it bounds
    // t from above; the extra second is slack.
    EXPECT_LT(t, 1000 + zelka_worker_thread_cpu_time() + 1);
    double stored;
    EXPECT_EQ(zelka_wu_cpu_time(stored), 0);
    // Exact equality holds because the call returns the value of the last measurement and does not
    // measure anew.
    EXPECT_EQ(stored, t);
}

using Checkpoint = RuntimeFixture;

TEST_F(Checkpoint, AskingOpensACriticalSectionThatCompletionCloses) {
    EXPECT_EQ(zelka_time_to_checkpoint(), 0);
    EXPECT_EQ(in_critical_section, 0);
    ready_to_checkpoint = true;
    EXPECT_EQ(zelka_time_to_checkpoint(), 1);
    // The section opened by the positive answer stays open until zelka_checkpoint_completed closes
    // it, so the application needs no begin call of its own.
    EXPECT_EQ(in_critical_section, 1);
    aid.wu_cpu_time = 50;
    // The fraction is cut off, not rounded: 60.9 restarts the countdown at 60.
    aid.checkpoint_period = 60.9;
    time_until_checkpoint = 0;
    EXPECT_EQ(zelka_checkpoint_completed(), 0);
    EXPECT_EQ(in_critical_section, 0);
    EXPECT_FALSE(ready_to_checkpoint);
    EXPECT_EQ(time_until_checkpoint, 60);
    EXPECT_GE(last_checkpoint_cpu_time, 50);
    EXPECT_EQ(last_checkpoint_cpu_time, last_wu_cpu_time);
}

TEST_F(Checkpoint, IntervalTable) {
    struct Case {
        double period;
        int app_min;
        int interval;
    };
    // The result is the larger of the client's period, cut to whole seconds, and the application's
    // minimum, so {60, 120} gives 120 and {600, 120} gives 600. With both at 0 it is 300.
    const Case cases[] = {{0, 0, 300}, {60.9, 0, 60}, {60, 120, 120}, {600, 120, 600}};
    for (const Case& c : cases) {
        aid.checkpoint_period = c.period;
        app_min_checkpoint_period = c.app_min;
        EXPECT_EQ(checkpoint_interval(), c.interval) << c.period << " " << c.app_min;
    }
}

TEST_F(Checkpoint, MinimumPeriodRaisesTheCountdown) {
    time_until_checkpoint = 300;
    EXPECT_EQ(zelka_set_min_checkpoint_period(600), 0);
    EXPECT_EQ(time_until_checkpoint, 600);
    // A smaller minimum does not shorten a countdown already under way.
    EXPECT_EQ(zelka_set_min_checkpoint_period(100), 0);
    EXPECT_EQ(time_until_checkpoint, 600);
}

TEST_F(Checkpoint, UnbalancedEndLeavesDepthZero) {
    zelka_begin_critical_section();
    zelka_end_critical_section();
    // If this surplus end took the depth to -1, the next begin would only bring it back to 0 and
    // leave its section unprotected.
    zelka_end_critical_section();
    EXPECT_EQ(in_critical_section, 0);
    zelka_begin_critical_section();
    EXPECT_EQ(in_critical_section, 1);
}

}  // namespace
