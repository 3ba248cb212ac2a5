/*
 * Runs one task from its first start to its final outcome. run() loops over start_run, watch_run,
 * finish_run, classify and, when a restart is wanted, wait_restart. While the application lives,
 * watch_run polls about every 0.1 s, carries out schedule actions that are due, enforces the time
 * limits and trades messages with it through channels_; finish_run then drains what is left before
 * classify judges the wait status together with the end files in the slot. Totals collect in the
 * caller's summary, while report_ and elapsed_before_ carry progress from one run into the next.
 */
#include "sim/client/task_runner.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <vector>

#include "api/filename.h"
#include "lib/error_numbers.h"
#include "lib/parse_text.h"
#include "lib/util.h"
#include "sim/client/init_settings.h"

namespace fs = std::filesystem;

namespace {

// Written by request_client_stop and polled by watch_run and wait_restart. The type permits a
// plain store from a signal handler, and nothing here sets it back to 0.
volatile sig_atomic_t stop_requested = 0;

// Seconds between polls of the application, and the longest single sleep while waiting for a
// restart.
constexpr double TICK = 0.1;

std::string seconds_text(double s) {
    char buf[64];
    snprintf(buf, sizeof buf, "%.1f s", s);
    return buf;
}

// The application names the files the client reads for it; links must not
// lead the client outside the data directory.
bool inside_dir(const std::string& path, const std::string& dir) {
    // canonical() resolves symbolic links and ".." and fails for a path that does not exist, so a
    // missing file counts as outside.
    std::error_code ec;
    fs::path real = fs::canonical(path, ec);
    if (ec) return false;
    fs::path base = fs::canonical(dir, ec);
    if (ec) return false;
    std::string r = real.string(), b = base.string();
    // The character after the prefix must be a slash: with base "/data", "/data/x" passes but
    // "/database/x" does not. The directory itself is not inside either, because the path must be
    // longer than the base.
    return r.size() > b.size() && r.compare(0, b.size(), b) == 0 && r[b.size()] == '/';
}

// `ok` says whether the file could be opened; an empty file gives an empty string with `ok` true.
std::string read_text(const std::string& path, bool& ok) {
    std::ifstream in(path, std::ios::binary);
    ok = static_cast<bool>(in);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

// Stores one flag and does nothing else, so a signal handler can call it. The reaction comes at
// the next poll: watch_run sends <quit/>, and wait_restart gives up waiting.
void request_client_stop() {
    stop_requested = 1;
}

// schedule_ is the runner's own list because watch_run marks its actions as done, which the const
// configuration does not allow.
TASK_RUNNER::TASK_RUNNER(const CLIENT_CONFIG& config, const TASK_PLAN& plan, APP_INIT_DATA& aid,
                         PROGRESS_VIEW& view)
    : config_(config), plan_(plan), aid_(aid), view_(view), schedule_(config.schedule) {}

// Seconds since run() began, with the waits between runs included. elapsed_before_, in contrast,
// adds up running time alone.
double TASK_RUNNER::elapsed(double now) const {
    return now - task_start_;
}

void TASK_RUNNER::event(const std::string& text) {
    view_.event(elapsed(dtime()), text);
}

// Returns the outcome and also stores it in `summary`. The helpers write through summary_, so the
// caller's object must stay alive until this returns.
OUTCOME TASK_RUNNER::run(TASK_SUMMARY& summary) {
    summary_ = &summary;
    summary = TASK_SUMMARY();
    summary.slot_dir = plan_.layout.slot_dir;
    task_start_ = dtime();
    heartbeats_on_ = config_.heartbeats;
    std::string err;
    if (!channels_.attach(plan_.layout.slot_dir + "/zelka_mmap_file", err)) {
        event(err);
        summary.outcome = OUTCOME::START_FAILED;
        summary.message = err;
        return summary.outcome;
    }
    // The version is for information: a program without a marker is reported and still started.
    summary.api_version = runtime_api_version(plan_.argv[0]);
    event(summary.api_version.empty()
              ? plan_.argv[0] + " carries no runtime version marker"
              : plan_.argv[0] + " carries API_VERSION_" + summary.api_version);
    OUTCOME outcome = OUTCOME::NO_FINISH;
    for (;;) {
        ++run_;
        if (!start_run(err)) {
            event(err);
            summary.message = err;
            outcome = OUTCOME::START_FAILED;
            break;
        }
        // False means the schedule's EXIT action. finish_run and classify are skipped because the
        // process is still running and has no wait status to judge.
        if (!watch_run()) {
            summary.elapsed = elapsed(dtime());
            summary.outcome = OUTCOME::CLIENT_EXIT;
            summary.message = "the client left without warning; the application (pid " +
                              std::to_string(process_.pid) + ") was not told";
            return summary.outcome;
        }
        finish_run();
        double delay = 0;
        // True means the outcome is final; false asks for another run after `delay` seconds.
        if (classify(outcome, delay)) break;
        // Tested before the count goes up, so max_restarts = 2 allows three runs, and a restart
        // asked for by the third ends the task with RESTART_LIMIT.
        if (summary.restarts >= config_.max_restarts) {
            event("restart limit of " + std::to_string(config_.max_restarts) + " reached");
            outcome = OUTCOME::RESTART_LIMIT;
            break;
        }
        if (!wait_restart(delay, outcome)) break;
        ++summary.restarts;
    }
    summary.outcome = outcome;
    summary.elapsed = elapsed(dtime());
    // A message from the application takes precedence; the client's own note fills in when there
    // is none.
    if (!final_note_.empty() && summary.message.empty()) summary.message = final_note_;
    return outcome;
}

bool TASK_RUNNER::start_run(std::string& err) {
    const std::string& slot = plan_.layout.slot_dir;
    // An end file left by the previous run would otherwise be taken by classify as the result of
    // this one.
    if (!remove_task_end_files(slot, err)) return false;
    channels_.reset();
    if (run_ > 1) {
        // What the client banked from the runs before.
        aid_.wu_cpu_time = report_.checkpoint_cpu_time;
        // Work after the last checkpoint is not credited: if the last report gave 50 s of CPU time
        // and a checkpoint at 42 s, the next run starts from 42. The first run skips this block
        // and uses the init_data.xml already in the slot.
        aid_.starting_elapsed_time = elapsed_before_;
        if (!write_init_data(aid_, slot + "/init_data.xml", err)) return false;
    }
    // State that belongs to a single run is cleared here. heartbeats_on_ and network_suspended_
    // are left alone, so a schedule action that changed them in run 1 still holds in run 2.
    heartbeat_in_flight_ = false;
    network_granted_ = false;
    suspended_ = false;
    // A negative time means "not sent"; tick and classify test for >= 0.
    quit_sent_ = abort_sent_ = -1;
    killed_after_grace_ = false;
    if (!process_.start(slot, plan_.argv, err)) return false;
    run_start_ = dtime();
    ++summary_->runs;
    event("run " + std::to_string(run_) + ": started " + plan_.argv[0] + " (pid " +
          std::to_string(process_.pid) + ") in " + slot);
    return true;
}

// Returns true once the process has ended and false when the client is to leave it running.
bool TASK_RUNNER::watch_run() {
    double next_second = run_start_;
    for (;;) {
        double now = dtime();
        if (stop_requested && !interrupted_) {
            interrupted_ = true;
            event("asked to stop: sending <quit/>");
            send_control("<quit/>");
        }
        std::vector<SCHEDULE_ACTION*> due;
        for (SCHEDULE_ACTION& a : schedule_) {
            // `at` counts from the start of the run named by the action, so an action for run 2 at
            // 5 s waits for that run. One whose run ends before its time is never performed.
            if (!a.done && a.run == run_ && now - run_start_ >= a.at) due.push_back(&a);
        }
        // Several actions can fall due in one pass, for example those at 5.00 s and 5.05 s.
        // Sorting performs them in order of time, and the stable sort keeps the configured order
        // for equal times.
        std::stable_sort(due.begin(), due.end(),
                         [](const SCHEDULE_ACTION* x, const SCHEDULE_ACTION* y) { return x->at < y->at; });
        for (SCHEDULE_ACTION* a : due) {
            a->done = true;
            if (!perform(*a)) return false;
        }
        tick(now);
        if (now >= next_second) {
            // Adding 1 rather than using now + 1 keeps the pace from drifting. After a stall of 3
            // s the missed calls are made up on the following passes.
            next_second += 1;
            every_second(now);
        }
        if (process_.poll()) return true;
        zelka_sleep(TICK);
    }
}

void TASK_RUNNER::tick(double now) {
    // The limit covers the whole task: with a timeout of 100 s, a first run of 60 s and a wait of
    // 10 s, the second run is killed after 30 s. The flag prevents a second kill and tells
    // classify why the process ended; the loop still goes on until poll() sees that end.
    if (config_.timeout > 0 && elapsed(now) >= config_.timeout && !killed_for_timeout_) {
        killed_for_timeout_ = true;
        event("timeout of " + seconds_text(config_.timeout) + " reached: killing the application");
        process_.kill_group();
    }
    // The later request counts, so an abort after a quit starts the grace period afresh: quit at
    // 100, abort at 130 and a grace of 60 kill at 190.
    double asked = std::max(quit_sent_, abort_sent_);
    if (asked >= 0 && now - asked >= config_.grace && !killed_after_grace_) {
        killed_after_grace_ = true;
        event("the application did not end within " + seconds_text(config_.grace) +
              " of the request: killing it");
        process_.kill_group();
    }
    channels_.flush();
    read_outgoing();
}

void TASK_RUNNER::every_second(double now) {
    // One heartbeat is outstanding at a time, and it is counted when the application takes it, not
    // when it is sent. An application that stops reading therefore gets no further ones.
    if (heartbeat_in_flight_ && channels_.heartbeat_taken()) {
        heartbeat_in_flight_ = false;
        ++summary_->heartbeats;
    }
    if (heartbeats_on_ && !heartbeat_in_flight_) {
        heartbeat_in_flight_ = channels_.send_heartbeat(
            heartbeat_message(config_.wss, config_.max_wss, network_suspended_));
    }
    read_reports();
    PROGRESS_STATE s;
    // Running time over all runs without the waits: 40 s in run 1, a wait of 10 s and 5 s in run 2
    // show as 45.
    s.elapsed = elapsed_before_ + (now - run_start_);
    s.cpu_time = report_.cpu_time;
    s.checkpoint_cpu_time = report_.checkpoint_cpu_time;
    s.fraction_done = summary_->fraction_done;
    s.suspended = suspended_;
    view_.update(s);
}

void TASK_RUNNER::read_reports() {
    std::string message;
    // Takes reports until none is left; an unreadable one is logged and skipped without changing
    // the state.
    while (channels_.take_app_status(message)) {
        APP_REPORT r;
        if (!parse_app_report(message.c_str(), r)) {
            event("unreadable status report: " + message);
            continue;
        }
        // A checkpoint shows as a rise in the reported checkpoint time. The very first report has
        // no predecessor and is compared with the CPU time the task started with; the margin of
        // 1e-6 keeps tiny differences from counting.
        if (r.checkpoint_cpu_time > report_.checkpoint_cpu_time + 1e-6 && have_report_) {
            ++summary_->checkpoints;
            event("checkpoint at " + seconds_text(r.checkpoint_cpu_time) + " of CPU time");
        } else if (!have_report_ && r.checkpoint_cpu_time > aid_.wu_cpu_time + 1e-6) {
            ++summary_->checkpoints;
            event("checkpoint at " + seconds_text(r.checkpoint_cpu_time) + " of CPU time");
        }
        if (r.other_pid != 0 && r.other_pid != report_.other_pid) {
            event("the application reports process " + std::to_string(r.other_pid));
        }
        have_report_ = true;
        report_ = r;
        summary_->cpu_time = r.cpu_time;
        summary_->checkpoint_cpu_time = r.checkpoint_cpu_time;
        // A report without a fraction leaves the last known value in place, so the displayed
        // progress does not fall back to zero.
        if (r.has_fraction_done) summary_->fraction_done = r.fraction_done;
        if (r.bytes_sent > 0) summary_->bytes_sent = r.bytes_sent;
        if (r.bytes_received > 0) summary_->bytes_received = r.bytes_received;
        // The wish may be repeated in many reports; network_granted_ limits the answer to one per
        // run, and start_run clears it because a new process has to be told again.
        if (r.want_network && !network_suspended_ && !network_granted_) {
            network_granted_ = true;
            event("the application wants the network: sending <network_available/>");
            send_control("<network_available/>");
        }
    }
}

void TASK_RUNNER::send_control(const std::string& message) {
    channels_.queue_control(message);
    channels_.flush();
}

// False for EXIT alone, which makes watch_run and then run() return with the application still
// alive. A failed REREAD or trickle-down is logged and the task goes on.
bool TASK_RUNNER::perform(SCHEDULE_ACTION& a) {
    std::string err;
    switch (a.kind) {
    case ACTION_KIND::SUSPEND:
        suspended_ = true;
        event("sending <suspend/>");
        send_control("<suspend/>");
        break;
    case ACTION_KIND::RESUME:
        suspended_ = false;
        event("sending <resume/>");
        send_control("<resume/>");
        break;
    case ACTION_KIND::QUIT:
        quit_sent_ = dtime();
        event("sending <quit/>");
        send_control("<quit/>");
        break;
    case ACTION_KIND::ABORT:
        abort_sent_ = dtime();
        event("sending <abort/>");
        send_control("<abort/>");
        break;
    case ACTION_KIND::REREAD: {
        std::vector<std::pair<std::string, std::string>> settings;
        // The steps run in this order and stop at the first failure, so the application is told to
        // reread only after the file has been written. Changes made to aid_ also go into the
        // init_data.xml of later runs.
        if (!split_settings(a.arg, settings, err) || !apply_init_settings(aid_, settings, err) ||
            !write_init_data(aid_, plan_.layout.slot_dir + "/init_data.xml", err)) {
            event("reread not sent: " + err);
            break;
        }
        event("init_data.xml rewritten; sending <reread_app_info/>");
        send_control("<reread_app_info/>");
        break;
    }
    case ACTION_KIND::NETWORK_OFF:
        // No control message goes out here: the application learns of it from the next heartbeat,
        // so nothing reaches it while heartbeats are stopped.
        network_suspended_ = true;
        event("network suspended: heartbeats carry <suspend_network/>");
        break;
    case ACTION_KIND::NETWORK_ON:
        network_suspended_ = false;
        network_granted_ = true;
        event("network available: sending <network_available/>");
        send_control("<network_available/>");
        break;
    case ACTION_KIND::STOP_HEARTBEATS:
        heartbeats_on_ = false;
        event("heartbeats stopped");
        break;
    case ACTION_KIND::START_HEARTBEATS:
        heartbeats_on_ = true;
        event("heartbeats started");
        break;
    case ACTION_KIND::TRICKLE_DOWN:
        deliver_trickle_down(a.arg);
        break;
    case ACTION_KIND::EXIT:
        event("leaving without warning the application (pid " + std::to_string(process_.pid) + ")");
        return false;
    }
    return true;
}

void TASK_RUNNER::read_outgoing() {
    std::string message;
    // Takes at most one notice of each kind per call; tick calls this on every pass, and
    // finish_run once more after the process has ended.
    if (channels_.take_trickle_up(message)) handle_trickle_up_notice(message);
    if (channels_.take_graphics_info(message)) {
        std::string value;
        if (parse_str(message.c_str(), "<web_graphics_url>", value)) {
            summary_->web_graphics_url = value;
            event("web graphics at " + value);
        }
        if (parse_str(message.c_str(), "<remote_desktop_addr>", value)) {
            summary_->remote_desktop_addr = value;
            event("remote desktop at " + value);
        }
    }
}

void TASK_RUNNER::handle_trickle_up_notice(const std::string& message) {
    bool known = false;
    // One notice may carry both tags, so they are tested independently.
    if (message.find("<have_new_trickle_up/>") != std::string::npos) {
        known = true;
        save_trickle_up();
    }
    if (message.find("<have_new_upload_file/>") != std::string::npos) {
        known = true;
        answer_uploads();
    }
    if (!known) event("unknown trickle-up notice: " + message);
}

void TASK_RUNNER::save_trickle_up() {
    const std::string source = plan_.layout.slot_dir + "/trickle_up.xml";
    bool ok = false;
    std::string text = read_text(source, ok);
    if (!ok) {
        event("trickle-up notice, but no trickle_up.xml in the slot");
        return;
    }
    if (!inside_dir(source, plan_.layout.data_dir)) {
        event("trickle_up.xml leads outside the data directory: not read");
        std::remove(source.c_str());
        return;
    }
    // The new number is stored in the summary only after the save succeeds, so a failed one leaves
    // no gap in the outbox.
    int n = summary_->trickles + 1;
    std::string target = plan_.layout.outbox_dir + "/trickle_up_" + std::to_string(n) + ".xml";
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    // Tested after close(), which writes out the buffer, so a full disk is noticed here. The
    // source then stays in the slot.
    if (!out) {
        event("cannot save the trickle-up message as " + target);
        return;
    }
    std::remove(source.c_str());
    summary_->trickles = n;
    std::string variety;
    parse_str(text.c_str(), "<variety>", variety);
    event("trickle-up " + std::to_string(n) + " (variety \"" + variety + "\") saved as " + target);
}

void TASK_RUNNER::answer_uploads() {
    const std::string& slot = plan_.layout.slot_dir;
    std::vector<std::string> names;
    std::error_code ec;
    for (const fs::directory_entry& e : fs::directory_iterator(slot, ec)) {
        std::string file = e.path().filename().string();
        // The prefix is 10 characters long: "zelka_ufr_out.zip" requests "out.zip", and a bare
        // "zelka_ufr_" is ignored. Names are collected first because the loop below adds and
        // removes files in the same folder.
        if (file.rfind("zelka_ufr_", 0) == 0 && file.size() > 10) names.push_back(file.substr(10));
    }
    // Directory order is unspecified; sorting makes the order of the answers repeatable.
    std::sort(names.begin(), names.end());
    if (names.empty()) event("upload notice, but no zelka_ufr_ file in the slot");
    for (const std::string& name : names) {
        std::string physical;
        zelka_resolve_filename_s((slot + "/" + name).c_str(), physical);
        // A link file's path is relative to the slot.
        if (physical != slot + "/" + name && !physical.empty() && physical[0] != '/') {
            physical = slot + "/" + physical;
        }
        std::string target = plan_.layout.uploads_dir + "/" + name;
        // The configured status is what the application is told after a successful copy. The file
        // is copied and counted as uploaded even if that status stands for an error.
        int status = config_.upload_status;
        bool inside = inside_dir(physical, plan_.layout.data_dir);
        if (inside) fs::copy_file(physical, target, fs::copy_options::overwrite_existing, ec);
        if (!inside) {
            status = ERR_FILE_MISSING;
            event("upload of " + name + " refused: missing, or outside the data directory");
        } else if (ec) {
            status = ERR_FILE_MISSING;
            event("upload of " + name + " failed: " + ec.message());
        } else {
            ++summary_->uploads;
            event("uploaded " + name + " to " + target + " (status " + std::to_string(status) + ")");
        }
        // The status file is closed before the notice is queued, so the application finds it
        // complete. Removing the request keeps the next notice from answering it again; a refused
        // or failed upload is answered the same way.
        std::ofstream ufs(slot + "/zelka_ufs_" + name, std::ios::trunc);
        ufs << "<status>" << status << "</status>\n";
        ufs.close();
        std::remove((slot + "/zelka_ufr_" + name).c_str());
        channels_.queue_trickle_down("<upload_file_status/>");
    }
    channels_.flush();
}

void TASK_RUNNER::deliver_trickle_down(const std::string& source) {
    // As with trickle-ups, the number is used up only on success, and the notice follows the
    // finished copy.
    int n = summary_->trickle_downs + 1;
    std::string target = plan_.layout.slot_dir + "/trickle_down_" + std::to_string(n) + ".xml";
    std::error_code ec;
    fs::copy_file(source, target, fs::copy_options::overwrite_existing, ec);
    if (ec) {
        event("cannot deliver trickle-down " + source + ": " + ec.message());
        return;
    }
    summary_->trickle_downs = n;
    event("trickle-down " + std::to_string(n) + " delivered as " + target);
    channels_.queue_trickle_down("<have_trickle_down/>");
    channels_.flush();
}

void TASK_RUNNER::finish_run() {
    // Taken before the last messages are handled, so that work does not count as running time.
    double now = dtime();
    // What the application said in its last moments.
    channels_.flush();
    read_outgoing();
    if (heartbeat_in_flight_ && channels_.heartbeat_taken()) ++summary_->heartbeats;
    heartbeat_in_flight_ = false;
    // Must come before classify and the next start_run, which banks the checkpoint time from the
    // last report.
    read_reports();
    summary_->control_messages = channels_.control_taken();
    elapsed_before_ += now - run_start_;
    int ws = process_.wait_status;
    if (WIFEXITED(ws)) {
        summary_->exit_status = std::to_string(WEXITSTATUS(ws));
        event("run " + std::to_string(run_) + ": the application exited with status " +
              summary_->exit_status);
    } else if (WIFSIGNALED(ws)) {
        summary_->exit_status = "signal " + std::to_string(WTERMSIG(ws));
        event("run " + std::to_string(run_) + ": the application was ended by " + summary_->exit_status);
    }
    view_.close();
}

// Returns true with `outcome` set when the task is over, or false with `delay` set when it should
// run again. The order of the tests is the order of precedence.
bool TASK_RUNNER::classify(OUTCOME& outcome, double& delay) {
    const std::string& slot = plan_.layout.slot_dir;
    const int ws = process_.wait_status;
    FINISH_FILE finish;
    read_finish_file(slot, finish);
    TEMPORARY_EXIT_FILE temporary;
    read_temporary_exit_file(slot, temporary);
    summary_->finish_status = "none";
    if (finish.present) {
        summary_->finish_status = finish.readable ? std::to_string(finish.status) : "unreadable";
        summary_->message = finish.message;
        summary_->notice = finish.is_notice;
    }
    // Comes first so that a task killed for its timeout is reported as such even if it left an end
    // file.
    if (killed_for_timeout_) {
        outcome = OUTCOME::TIMEOUT;
        final_note_ = "killed after the timeout of " + seconds_text(config_.timeout);
        return true;
    }
    // The task's end cannot be told, and the slot cannot be cleared for
    // another run: the slot is unusable, as when it cannot be prepared.
    const std::string& unreadable = !finish.error.empty() ? finish.error : temporary.error;
    if (!unreadable.empty()) {
        outcome = OUTCOME::START_FAILED;
        final_note_ = "the task's end files cannot be read: " + unreadable;
        summary_->message = final_note_;
        event(final_note_);
        return true;
    }
    // With a finish file the exit status decides, not the number in the file: a file saying 0 with
    // exit status 1 gives FAILED, and the mismatch is logged. A process ended by a signal does not
    // count as finished, whatever it wrote.
    if (finish.present && WIFEXITED(ws)) {
        int status = WEXITSTATUS(ws);
        if (finish.readable && finish.status != status) {
            event("zelka_finish_called says " + std::to_string(finish.status) +
                  ", the exit status is " + std::to_string(status));
        }
        outcome = status == 0 ? OUTCOME::FINISHED
                  : status == EXIT_ABORTED_BY_CLIENT ? OUTCOME::ABORTED
                                                     : OUTCOME::FAILED;
        event(std::string("the task ") + (outcome == OUTCOME::FINISHED ? "finished" : outcome_name(outcome)) +
              (finish.message.empty() ? "" : ": " + finish.message));
        return true;
    }
    if (temporary.present && WIFEXITED(ws)) {
        ++summary_->temporary_exits;
        summary_->message = temporary.reason;
        summary_->notice = temporary.is_notice;
        double asked = temporary.readable ? temporary.delay : 0;
        summary_->last_restart_delay = asked;
        // Limited to 0..max_restart_delay: with a maximum of 300, a request for 9000 waits 300 and
        // one for -5 waits 0. The summary keeps the number as asked.
        delay = std::min(std::max(asked, 0.0), config_.max_restart_delay);
        event("temporary exit, restart asked after " + seconds_text(asked) +
              (temporary.reason.empty() ? "" : " (" + temporary.reason + ")"));
        // The client is stopping, so the requested restart becomes the end of the task.
        if (interrupted_) {
            outcome = OUTCOME::INTERRUPTED;
            return true;
        }
        return false;
    }
    if (WIFEXITED(ws) && WEXITSTATUS(ws) == EXIT_ABORTED_BY_CLIENT) {
        outcome = OUTCOME::ABORTED;
        return true;
    }
    // Must precede the test for status 0 below, or an application that obeyed the <quit/> sent on
    // a stop request would be started again.
    if (interrupted_) {
        outcome = OUTCOME::INTERRUPTED;
        return true;
    }
    if (!killed_after_grace_ && WIFEXITED(ws) && WEXITSTATUS(ws) == 0) {
        // Status 0 without an end file is a quit, "stop for now", whether
        // asked for or not (an application that could not write its
        // temporary exit ends so): the client runs the task again.
        event(quit_sent_ >= 0 ? "the application quit as asked; it will be restarted"
                              : "the application stopped without an end file; it will be restarted");
        delay = 0;
        return false;
    }
    outcome = OUTCOME::NO_FINISH;
    final_note_ = killed_after_grace_
                      ? "killed: it did not end within " + seconds_text(config_.grace) + " of the request"
                      : "the application ended without finishing or asking for a restart";
    event(final_note_);
    return true;
}

// True when the delay has passed; false with `outcome` set when a stop request or the task's
// timeout ends the wait. A delay of 0 skips the loop, and a pending stop is then handled by the
// next watch_run.
bool TASK_RUNNER::wait_restart(double delay, OUTCOME& outcome) {
    event("restarting in " + seconds_text(delay));
    double until = dtime() + delay;
    while (dtime() < until) {
        if (stop_requested) {
            interrupted_ = true;
            outcome = OUTCOME::INTERRUPTED;
            return false;
        }
        if (config_.timeout > 0 && elapsed(dtime()) >= config_.timeout) {
            outcome = OUTCOME::TIMEOUT;
            final_note_ = "the timeout of " + seconds_text(config_.timeout) + " ended the wait for a restart";
            return false;
        }
        // Sleeps in short steps so both conditions are seen promptly, and cuts the last step to
        // fit: a delay of 0.25 s sleeps about 0.1, 0.1 and 0.05.
        zelka_sleep(std::min(TICK, std::max(0.0, until - dtime())));
    }
    return true;
}
