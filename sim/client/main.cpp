// zelka_client: runs one task the way the ZELKA client does. See
// `zelka_client --help` and the README.
#include <csignal>
#include <cstdio>
#include <string>
#include <unistd.h>

#include "sim/client/client_config.h"
#include "sim/client/init_settings.h"
#include "sim/client/progress_view.h"
#include "sim/client/slot_setup.h"
#include "sim/client/task_end.h"
#include "sim/client/task_runner.h"
#include "sim/client/task_summary.h"

namespace {

// Runs in signal context, so whatever it calls must stay async-signal-safe: no printing, locking
// or allocation here.
void on_stop_signal(int) {
    request_client_stop();
}

int fail(int status, const std::string& message) {
    fprintf(stderr, "zelka_client: %s\n", message.c_str());
    if (status == CLIENT_EXIT_USAGE) fprintf(stderr, "zelka_client: see zelka_client --help\n");
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    // Writing to a pipe whose reader has gone then fails with EPIPE instead of killing the client.
    signal(SIGPIPE, SIG_IGN);
    CLIENT_CONFIG config;
    std::string err;
    int rc = parse_client_command_line(argc, argv, check_init_setting, config, err);
    // For results 1 and 2, err carries text for standard output rather than an error. Only result
    // 1 gets the list of settable names appended.
    if (rc == 1) {
        printf("%s\nInit-data values:\n%s", err.c_str(), init_setting_names().c_str());
        return 0;
    }
    if (rc == 2) {
        fputs(err.c_str(), stdout);
        return 0;
    }
    if (rc != 0) return fail(CLIENT_EXIT_USAGE, err);

    TASK_PLAN plan;
    if (!plan_task(config, plan, err)) return fail(CLIENT_EXIT_SETUP, err);
    APP_INIT_DATA aid;
    default_init_data(aid, plan.layout, config.project, config.slot,
                      config.use_client_pid ? static_cast<int>(getpid()) : 0);
    if (!apply_init_settings(aid, config.init_settings, err)) return fail(CLIENT_EXIT_USAGE, err);
    // Holds aid by reference, so each call writes the values the record has at that moment, and
    // aid must outlive the writer.
    auto writer = [&aid](const std::string& path, std::string& e) { return write_init_data(aid, path, e); };
    // Taken before prepare_slot, which would otherwise replace a slot another client is using. It
    // is a local of main so that it outlasts the run.
    FILE_LOCK slot_lock;
    if (!lock_slot(plan.layout, slot_lock, err)) return fail(CLIENT_EXIT_SETUP, err);
    if (!prepare_slot(plan, writer, err)) return fail(CLIENT_EXIT_SETUP, err);

    bool terminal = isatty(STDOUT_FILENO);
    bool bar = config.progress == PROGRESS_MODE::BAR ||
               (config.progress == PROGRESS_MODE::AUTO && terminal);
    PROGRESS_VIEW view(stdout, bar, config.progress == PROGRESS_MODE::NONE, config.report_interval);

    struct sigaction sa = {};
    // Until here the two signals keep the disposition the client started with. sa_flags stays 0,
    // without SA_RESTART, so a blocking call can return early with EINTR.
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    TASK_RUNNER runner(config, plan, aid, view);
    TASK_SUMMARY summary;
    OUTCOME outcome = runner.run(summary);
    view.close();
    print_summary(summary);
    // A summary file that cannot be written is reported but leaves the exit status to the task's
    // outcome.
    if (!config.summary_file.empty() && !write_summary_file(summary, config.summary_file, err)) {
        fprintf(stderr, "zelka_client: %s\n", err.c_str());
    }
    return outcome_exit_status(outcome);
}
