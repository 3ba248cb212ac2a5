// A small application linked with the runtime, for the client stand-in's
// scenarios. Like the wrapper it lets the runtime record the client's
// requests and acts on them itself (or, with --acting, lets the runtime act).
// It writes what it sees to "app_log.txt" in its slot, one line per event:
//   start run=N wu_name=W slot=S ncpus=C wu_cpu_time=T
//   heartbeat wss=X max_wss=Y      (once, when the figures first arrive)
//   suspended / resumed / quit / abort / no_heartbeat
//   network_suspended=0|1
//   reread ncpus=C cpu_usage_limit=L
//   network granted
//   trickle_down NAME TEXT
//   upload NAME status=S
//
// Options: --seconds S (work to do, default 2), --checkpoint S (checkpoint
// every S seconds of work), --status N and --message TEXT (the finish),
// --temporary-exit D with --temporary-exit-runs K (the first K runs end with
// a temporary exit of delay D instead), --trickle VARIETY:TEXT,
// --upload NAME, --upload-link NAME=TARGET (upload a symbolic link), --graphics, --want-network, --ignore-quit, --exit-plain
// (end with the --status value without finishing) with --exit-plain-runs K
// (only the first K runs), --acting, --make-dir NAME (a directory in the
// slot, made at start: an end file's name blocked).
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "api/app_init_data.h"
#include "api/checkpoint.h"
#include "api/finish.h"
#include "api/runtime_init.h"
#include "api/runtime_state.h"
#include "api/status_report.h"
#include "api/trickle.h"
#include "lib/error_numbers.h"
#include "lib/util.h"

namespace {

FILE* log_file = nullptr;

void log_line(const std::string& text) {
    fprintf(log_file, "%s\n", text.c_str());
    fflush(log_file);
}

int count_run() {
    int runs = 0;
    std::ifstream("test_app_runs") >> runs;
    ++runs;
    std::ofstream("test_app_runs") << runs << "\n";
    return runs;
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 2, checkpoint = 0;
    int status = 0, temporary_runs = 0, temporary_delay = 0, plain_runs = -1;
    std::string message, trickle, upload, upload_link, make_dir;
    bool graphics = false, want_network = false, ignore_quit = false, exit_plain = false,
         acting = false;
    for (int k = 1; k < argc; ++k) {
        std::string a = argv[k];
        const char* v = k + 1 < argc ? argv[k + 1] : "";
        if (a == "--seconds") seconds = atof(v), ++k;
        else if (a == "--checkpoint") checkpoint = atof(v), ++k;
        else if (a == "--status") status = atoi(v), ++k;
        else if (a == "--message") message = v, ++k;
        else if (a == "--temporary-exit") temporary_delay = atoi(v), ++k;
        else if (a == "--temporary-exit-runs") temporary_runs = atoi(v), ++k;
        else if (a == "--trickle") trickle = v, ++k;
        else if (a == "--upload") upload = v, ++k;
        else if (a == "--upload-link") upload_link = v, ++k;
        else if (a == "--graphics") graphics = true;
        else if (a == "--want-network") want_network = true;
        else if (a == "--ignore-quit") ignore_quit = true;
        else if (a == "--exit-plain") exit_plain = true;
        else if (a == "--exit-plain-runs") plain_runs = atoi(v), ++k;
        else if (a == "--acting") acting = true;
        else if (a == "--make-dir") make_dir = v, ++k;
        else {
            fprintf(stderr, "client_test_app: unknown argument %s\n", a.c_str());
            return 2;
        }
    }
    log_file = fopen("app_log.txt", "a");
    if (!log_file) return 3;
    if (!make_dir.empty() && mkdir(make_dir.c_str(), 0755) != 0) return 6;
    int run = count_run();

    ZELKA_OPTIONS opt = {};
    opt.is_main_program = 1;
    opt.watch_heartbeat = 1;
    opt.handle_control_msgs = 1;
    if (acting) {
        opt.send_status_reports = 1;
        opt.act_on_control_msgs = 1;
    }
    if (zelka_init_options(&opt) != 0) return 4;
    APP_INIT_DATA init;
    zelka_get_init_data(init);
    log_line("start run=" + std::to_string(run) + " wu_name=" + init.wu_name +
             " slot=" + std::to_string(init.slot) + " ncpus=" + std::to_string(init.ncpus) +
             " wu_cpu_time=" + std::to_string(init.wu_cpu_time) +
             " standalone=" + std::to_string(zelka_is_standalone()));

    if (!trickle.empty()) {
        size_t colon = trickle.find(':');
        zelka_send_trickle_up(trickle.substr(0, colon).c_str(),
                              colon == std::string::npos ? "" : trickle.substr(colon + 1).c_str());
    }
    if (!upload_link.empty()) {
        size_t eq = upload_link.find('=');
        upload = upload_link.substr(0, eq);
        if (symlink(upload_link.substr(eq + 1).c_str(), upload.c_str()) != 0) return 5;
        zelka_upload_file(upload);
    } else if (!upload.empty()) {
        std::ofstream(upload) << "result of " << init.wu_name << "\n";
        zelka_upload_file(upload);
    }
    if (graphics) {
        zelka_web_graphics_url("http://localhost:8080/graphics");
        zelka_remote_desktop_addr("localhost:5901");
    }
    if (want_network) zelka_need_network();

    double worked = 0, cpu_banked = init.wu_cpu_time, checkpoint_cpu = init.wu_cpu_time;
    double next_checkpoint = checkpoint;
    int last_suspended = 0, last_network = 0;
    bool saw_wss = false, upload_logged = upload.empty(), granted = !want_network;
    bool quit_logged = false, abort_logged = false;
    const double tick = 0.1;
    while (worked < seconds) {
        zelka_sleep(tick);
        ZELKA_STATUS s;
        zelka_get_status(&s);
        if (s.suspended != last_suspended) {
            last_suspended = s.suspended;
            log_line(s.suspended ? "suspended" : "resumed");
        }
        if (s.network_suspended != last_network) {
            last_network = s.network_suspended;
            log_line("network_suspended=" + std::to_string(last_network));
        }
        if (!saw_wss && s.working_set_size > 0) {
            saw_wss = true;
            log_line("heartbeat wss=" + std::to_string(static_cast<long>(s.working_set_size)) +
                     " max_wss=" + std::to_string(static_cast<long>(s.max_working_set_size)));
        }
        if (s.reread_init_data) {
            zelka_status.reread_init_data = 0;
            zelka_parse_init_data_file();
            zelka_get_init_data(init);
            log_line("reread ncpus=" + std::to_string(init.ncpus) +
                     " cpu_usage_limit=" + std::to_string(init.global_prefs.cpu_usage_limit));
        }
        if (!granted && zelka_network_poll() == 0) {
            granted = true;
            log_line("network granted");
        }
        char name[256];
        while (zelka_receive_trickle_down(name, sizeof name)) {
            std::string text;
            read_file_string(name, text, 0, false);
            while (!text.empty() && text.back() == '\n') text.pop_back();
            log_line(std::string("trickle_down ") + name + " " + text);
            remove(name);
        }
        if (!upload_logged && zelka_upload_status(upload) != ERR_NOT_FOUND) {
            upload_logged = true;
            log_line("upload " + upload + " status=" + std::to_string(zelka_upload_status(upload)));
        }
        if (s.no_heartbeat) {
            log_line("no_heartbeat");
            zelka_finish(0);
        }
        if (s.abort_request && !abort_logged) {
            abort_logged = true;
            log_line("abort");
            zelka_finish_message(EXIT_ABORTED_BY_CLIENT, "aborted by the client", false);
        }
        if (s.quit_request && !quit_logged) {
            quit_logged = true;
            log_line("quit");
            if (!ignore_quit) zelka_temporary_exit(0, "quit by the client", false);
        }
        if (s.suspended) continue;
        worked += tick;
        double cpu = cpu_banked + zelka_worker_thread_cpu_time();
        if (checkpoint > 0 && worked >= next_checkpoint) {
            next_checkpoint += checkpoint;
            zelka_checkpoint_completed();
            checkpoint_cpu = cpu + 0.001 * next_checkpoint;  // always rises
        }
        if (!acting) zelka_report_app_status(cpu, checkpoint_cpu, std::min(1.0, worked / seconds));
        zelka_fraction_done(std::min(1.0, worked / seconds));
    }
    // Give the timer thread a second to carry the last notices, and the
    // client the final report.
    for (int k = 0; k < 12; ++k) {
        zelka_sleep(0.1);
        if (!acting) {
            zelka_report_app_status(cpu_banked + zelka_worker_thread_cpu_time(), checkpoint_cpu,
                                    std::min(1.0, worked / seconds));
        }
    }
    if (!upload_logged && zelka_upload_status(upload) != ERR_NOT_FOUND) {
        log_line("upload " + upload + " status=" + std::to_string(zelka_upload_status(upload)));
    }
    if (run <= temporary_runs) {
        log_line("temporary exit");
        zelka_temporary_exit(temporary_delay, "test pause", true);
    }
    if (exit_plain && (plain_runs < 0 || run <= plain_runs)) {
        log_line("plain exit");
        fclose(log_file);
        zelka_exit(status);
    }
    log_line("finish " + std::to_string(status));
    fclose(log_file);
    zelka_finish_message(status, message.empty() ? nullptr : message.c_str(), false);
}
