/*
 * Turns CPU time, progress and network figures into tagged text and posts it on the app_status
 * channel. The application's setters only store values in the shared runtime state;
 * update_app_progress picks them up later and builds the message from them. The two zelka_report
 * functions bypass that stored state and send their arguments at once. Both paths leave out byte
 * counts of 0 and send nothing without a client.
 */
#include "api/status_report.h"

#include <cmath>
#include <cstdio>
#include <string>

#include "api/app_ipc.h"
#include "api/runtime_state.h"
#include "lib/error_numbers.h"
#include "lib/util.h"

using namespace zelka_runtime;

namespace {

// Appends the formatted element while the message stays within a channel;
// an element that does not fit its buffer is left out whole, never cut.
void append(std::string& msg, const char* format, double value) {
    // %f writes large values out in full: 1e300 needs over 300 characters. snprintf then returns
    // the length it wanted, which the test below compares with the buffer.
    char element[256];
    int n = snprintf(element, sizeof(element), format, value);
    if (n > 0 && n < static_cast<int>(sizeof(element)) && msg.size() + n <= MSG_CHANNEL_TEXT_MAX) msg += element;
}

}  // namespace

int zelka_fraction_done(double x) {
    fraction_done = x;
    return 0;
}

double zelka_get_fraction_done() {
    return fraction_done;
}

int zelka_report_app_status(double cpu_time, double checkpoint_cpu_time, double fraction_done) {
    return zelka_report_app_status_aux(cpu_time, checkpoint_cpu_time, fraction_done, 0, 0, 0);
}

int zelka_report_app_status_aux(double cpu_time, double checkpoint_cpu_time, double fraction_done,
                                int other_pid, double bytes_sent, double bytes_received) {
    if (standalone || !app_client_shm) return 0;
    char msg[MSG_CHANNEL_SIZE];
    // The parameter hides the runtime variable of the same name, so the progress stored by
    // zelka_fraction_done is neither read nor changed here.
    int n = snprintf(msg, sizeof(msg),
                     "<current_cpu_time>%e</current_cpu_time>\n"
                     "<checkpoint_cpu_time>%e</checkpoint_cpu_time>\n"
                     "<fraction_done>%e</fraction_done>\n",
                     cpu_time, checkpoint_cpu_time, fraction_done);
    std::string text(msg, n > 0 ? n : 0);
    if (other_pid) {
        snprintf(msg, sizeof(msg), "<other_pid>%d</other_pid>\n", other_pid);
        text += msg;
    }
    // NaN compares unequal to 0, so it is reported like any other count.
    if (bytes_sent != 0) append(text, "<bytes_sent>%f</bytes_sent>\n", bytes_sent);
    if (bytes_received != 0) append(text, "<bytes_received>%f</bytes_received>\n", bytes_received);
    return app_client_shm->shm->app_status.send_msg(text.c_str()) ? 0 : ERR_WRITE;
}

void update_app_progress(double cpu_time, double checkpoint_cpu_time) {
    if (standalone || !app_client_shm) return;
    char msg[MSG_CHANNEL_SIZE];
    int n = snprintf(msg, sizeof(msg),
                     "<current_cpu_time>%e</current_cpu_time>\n"
                     "<checkpoint_cpu_time>%e</checkpoint_cpu_time>\n",
                     cpu_time, checkpoint_cpu_time);
    std::string text(msg, n > 0 ? n : 0);
    if (want_network) text += "<want_network>1</want_network>\n";
    // Copied once, so that the test and the arithmetic use the same value even if the application
    // stores a new one in between. A negative or NaN progress fails the test and sends no element.
    // Otherwise it is scaled into the task's range: with start 0.5 and end 1, a progress of 0.4 is
    // reported as 0.7.
    double fd = fraction_done;
    if (fd >= 0) {
        double start = fraction_done_start;
        double end = fraction_done_end;
        append(text, "<fraction_done>%e</fraction_done>\n", start + fd * (end - start));
    }
    double sent = bytes_sent;
    double received = bytes_received;
    if (sent != 0) append(text, "<bytes_sent>%f</bytes_sent>\n", sent);
    if (received != 0) append(text, "<bytes_received>%f</bytes_received>\n", received);
    app_client_shm->shm->app_status.send_msg(text.c_str());
}

void zelka_network_usage(double sent, double received) {
    bytes_sent = sent;
    bytes_received = received;
}

// Two flags, because the wish and the wait for a grant end separately: want_network adds its line
// to the timer reports until zelka_network_done, while network_grant_pending falls when
// handle_process_control_msg reads the client's network_available message.
void zelka_need_network() {
    want_network = true;
    network_grant_pending = true;
}

int zelka_network_poll() {
    return network_grant_pending ? 1 : 0;
}

void zelka_network_done() {
    want_network = false;
}

int zelka_wu_cpu_time(double& t) {
    t = last_wu_cpu_time;
    return 0;
}

double zelka_worker_thread_cpu_time() {
    double t = 0;
    if (zelka_calling_thread_cpu_time(t) != 0) return 0;
    return t;
}

double measure_wu_cpu_time() {
    // Earlier runs are added here and nowhere else in these functions: 120 s carried over plus 30
    // s in this process gives 150.
    double t = zelka_worker_thread_cpu_time() + initial_wu_cpu_time;
    last_wu_cpu_time = t;
    return t;
}
