/*
 * Exchanges text messages with the application through a memory-mapped block of channels, and
 * converts between those texts and plain values. attach() must succeed first; until then sends and
 * takes just return false and flush() returns 0. Control messages and trickle-down notices wait in
 * local queues until flush() finds their channel empty, so flush() has to be called repeatedly.
 * Heartbeats are not queued: one that finds its channel full is dropped.
 */
#include "sim/client/client_channels.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "api/shmem.h"
#include "lib/error_text.h"
#include "sim/client/slot_setup.h"

// attach() maps sizeof(CHANNEL_BLOCK) bytes of the file, so the two sizes must agree.
static_assert(sizeof(CHANNEL_BLOCK) == CHANNEL_FILE_SIZE, "the channel file holds one block");

namespace {

// Reads the number right after the first occurrence of the tag:
// "<fraction_done>0.25</fraction_done>" gives 0.25, as strtod stops at the '<'. Without a tag or
// number, value is left as it was, which keeps the caller's default.
bool element_double(const char* text, const char* tag, double& value) {
    const char* p = strstr(text, tag);
    if (!p) return false;
    char* end = nullptr;
    double v = strtod(p + strlen(tag), &end);
    if (end == p + strlen(tag)) return false;
    value = v;
    return true;
}

}  // namespace

bool parse_app_report(const char* text, APP_REPORT& r) {
    r = APP_REPORT();
    if (!element_double(text, "<current_cpu_time>", r.cpu_time)) return false;
    element_double(text, "<checkpoint_cpu_time>", r.checkpoint_cpu_time);
    // The flag tells a reported 0 from a missing element.
    r.has_fraction_done = element_double(text, "<fraction_done>", r.fraction_done);
    double pid = 0;
    if (element_double(text, "<other_pid>", pid)) r.other_pid = static_cast<int>(pid);
    element_double(text, "<bytes_sent>", r.bytes_sent);
    element_double(text, "<bytes_received>", r.bytes_received);
    double want = 0;
    r.want_network = element_double(text, "<want_network>", want) && want != 0;
    return true;
}

std::string heartbeat_message(double wss, double max_wss, bool suspend_network) {
    std::string m = "<heartbeat/>\n";
    char buf[128];
    if (wss > 0) {
        snprintf(buf, sizeof buf, "<wss>%f</wss>\n", wss);
        m += buf;
    }
    if (max_wss > 0) {
        snprintf(buf, sizeof buf, "<max_wss>%f</max_wss>\n", max_wss);
        m += buf;
    }
    if (suspend_network) m += "<suspend_network/>\n";
    return m;
}

bool CLIENT_CHANNELS::attach(const std::string& path, std::string& err) {
    void* p = nullptr;
    int rc = attach_shmem_mmap(path.c_str(), &p, sizeof(CHANNEL_BLOCK));
    if (rc != 0) {
        err = "cannot map " + path + ": " + zelkaerror(rc);
        return false;
    }
    shm_.shm = static_cast<CHANNEL_BLOCK*>(p);
    return true;
}

// control_taken_ is not cleared, so the count runs on across resets; a message still in flight
// here is never counted.
void CLIENT_CHANNELS::reset() {
    shm_.reset_msgs();
    control_queue_.clear();
    trickle_down_pending_.clear();
    control_in_flight_ = false;
}

bool CLIENT_CHANNELS::send_heartbeat(const std::string& message) {
    return shm_.shm && shm_.shm->heartbeat.send_msg(message.c_str());
}

bool CLIENT_CHANNELS::heartbeat_taken() const {
    return shm_.shm && !shm_.shm->heartbeat.has_msg();
}

void CLIENT_CHANNELS::queue_control(const std::string& message) {
    control_queue_.push_back(message);
}

void CLIENT_CHANNELS::queue_trickle_down(const std::string& notice) {
    // A notice whose text already occurs in the waiting text is dropped, so repeats before the
    // next flush go out once.
    if (trickle_down_pending_.find(notice) == std::string::npos) trickle_down_pending_ += notice;
}

// A control message counts as taken when its channel is found empty again. The flag is set only by
// flush() after a send, so the block is mapped whenever it is dereferenced here.
void CLIENT_CHANNELS::note_control_taken() {
    if (control_in_flight_ && !shm_.shm->process_control.has_msg()) {
        control_in_flight_ = false;
        ++control_taken_;
    }
}

int CLIENT_CHANNELS::flush() {
    if (!shm_.shm) return 0;
    int sent = 0;
    note_control_taken();
    // The in-flight test is needed besides the channel's own: if the application empties the
    // channel just after note_control_taken() looked, sending now would lose the count of the
    // earlier message. At most one message goes out per call.
    if (!control_queue_.empty() && !control_in_flight_ &&
        shm_.shm->process_control.send_msg(control_queue_.front().c_str())) {
        control_queue_.pop_front();
        control_in_flight_ = true;
        ++sent;
    }
    if (!trickle_down_pending_.empty() &&
        shm_.shm->trickle_down.send_msg(trickle_down_pending_.c_str())) {
        trickle_down_pending_.clear();
    }
    return sent;
}

int CLIENT_CHANNELS::control_taken() const {
    return control_taken_;
}

bool CLIENT_CHANNELS::take(MSG_CHANNEL& channel, std::string& message) {
    char buf[MSG_CHANNEL_SIZE];
    if (!channel.get_msg(buf)) return false;
    message = buf;
    return true;
}

bool CLIENT_CHANNELS::take_app_status(std::string& message) {
    return shm_.shm && take(shm_.shm->app_status, message);
}

bool CLIENT_CHANNELS::take_trickle_up(std::string& message) {
    return shm_.shm && take(shm_.shm->trickle_up, message);
}

bool CLIENT_CHANNELS::take_graphics_info(std::string& message) {
    return shm_.shm && take(shm_.shm->graphics_info, message);
}
