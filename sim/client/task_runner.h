// Runs one task the way the platform's client does, from the first start of
// the application to its end: heartbeats every second, the schedule's
// actions, status reports read every second and shown, graphics addresses,
// trickle-up messages saved into the outbox, uploads answered, trickle-down
// files delivered; after a temporary exit the application is started again
// in the same slot (the delay capped, up to a restart limit), with the CPU
// and elapsed time so far written into init_data.xml.
// Thread safety: one runner per task, on one thread. SIGINT and SIGTERM are
// caught for the whole process while a runner runs (request_client_stop).
#pragma once

#include <string>
#include <vector>

#include "api/app_init_data.h"
#include "sim/client/app_process.h"
#include "sim/client/client_channels.h"
#include "sim/client/client_config.h"
#include "sim/client/progress_view.h"
#include "sim/client/slot_setup.h"
#include "sim/client/task_summary.h"

class TASK_RUNNER {
public:
    // The slot must be prepared; `aid` is what init_data.xml holds.
    TASK_RUNNER(const CLIENT_CONFIG& config, const TASK_PLAN& plan, APP_INIT_DATA& aid,
                PROGRESS_VIEW& view);

    // Runs the task to its end and fills `summary`. On the schedule's "exit"
    // it returns at once with CLIENT_EXIT, leaving the application running.
    OUTCOME run(TASK_SUMMARY& summary);

private:
    const CLIENT_CONFIG& config_;
    const TASK_PLAN& plan_;
    APP_INIT_DATA& aid_;
    PROGRESS_VIEW& view_;
    CLIENT_CHANNELS channels_;
    APP_PROCESS process_;
    TASK_SUMMARY* summary_ = nullptr;
    std::vector<SCHEDULE_ACTION> schedule_;

    double task_start_ = 0;
    double run_start_ = 0;
    double elapsed_before_ = 0;  // seconds of the runs before this one
    int run_ = 0;
    bool heartbeats_on_ = true;
    bool heartbeat_in_flight_ = false;
    bool network_suspended_ = false;
    bool network_granted_ = false;
    bool suspended_ = false;
    double quit_sent_ = -1;
    double abort_sent_ = -1;
    bool killed_for_timeout_ = false;
    bool killed_after_grace_ = false;
    bool interrupted_ = false;
    bool have_report_ = false;
    APP_REPORT report_;
    std::string final_note_;

    double elapsed(double now) const;
    void event(const std::string& text);
    bool start_run(std::string& err);
    // One run, until the process has ended; false when the client must leave now.
    bool watch_run();
    void tick(double now);
    void every_second(double now);
    // False when the action is the client's own exit.
    bool perform(SCHEDULE_ACTION& action);
    void send_control(const std::string& message);
    void read_outgoing();
    void handle_trickle_up_notice(const std::string& message);
    void save_trickle_up();
    void answer_uploads();
    void deliver_trickle_down(const std::string& source);
    void read_reports();
    void finish_run();
    // The outcome after a run, or false (with `delay`) when the task restarts.
    bool classify(OUTCOME& outcome, double& delay);
    // Waits for a restart; false when the timeout or a stop request ended the wait.
    bool wait_restart(double delay, OUTCOME& outcome);
};

// Asks a running TASK_RUNNER to stop: it sends "<quit/>" and does not restart.
// Safe in a signal handler.
void request_client_stop();
