// The client's side of the channel block in "zelka_mmap_file": it fills the
// incoming channels (process_control, heartbeat, trickle_down) only when they
// are empty, queuing what cannot go yet, and empties the outgoing ones
// (app_status, trickle_up, graphics_info) as it reads them.
// Thread safety: one CLIENT_CHANNELS per block, used from one thread.
#pragma once

#include <deque>
#include <string>

#include "api/app_ipc.h"

// One status report from app_status; fields the report lacks stay 0.
struct APP_REPORT {
    double cpu_time = 0;
    double checkpoint_cpu_time = 0;
    double fraction_done = 0;
    bool has_fraction_done = false;
    int other_pid = 0;
    double bytes_sent = 0;
    double bytes_received = 0;
    bool want_network = false;
};

// Reads a report's text; false when it has no "<current_cpu_time>".
bool parse_app_report(const char* text, APP_REPORT& report);

// The heartbeat message: "<heartbeat/>", then "<wss>" and "<max_wss>" when
// above 0, then "<suspend_network/>" when the network is suspended.
std::string heartbeat_message(double wss, double max_wss, bool suspend_network);

class CLIENT_CHANNELS {
public:
    // Maps the channel file; false with a message in `err`.
    bool attach(const std::string& path, std::string& err);
    // Empties all channels and queues, for a new run.
    void reset();

    // Puts a heartbeat into an empty channel; false when the previous one
    // is still unread (nothing is sent then).
    bool send_heartbeat(const std::string& message);
    // True once the last heartbeat sent has been taken by the application.
    bool heartbeat_taken() const;

    // Queues a process-control message; they go out one at a time, in order.
    void queue_control(const std::string& message);
    // Queues a trickle-down notice; notices waiting together go out as one message.
    void queue_trickle_down(const std::string& notice);
    // Sends what the queues hold as far as the channels are empty; returns
    // the number of process-control messages sent.
    int flush();
    // Process-control messages sent and taken by the application so far.
    int control_taken() const;

    // Takes a message from an outgoing channel; false when it is empty.
    bool take_app_status(std::string& message);
    bool take_trickle_up(std::string& message);
    bool take_graphics_info(std::string& message);

private:
    APP_CLIENT_SHM shm_;
    std::deque<std::string> control_queue_;
    std::string trickle_down_pending_;
    bool control_in_flight_ = false;
    int control_taken_ = 0;
    bool take(MSG_CHANNEL& channel, std::string& message);
    void note_control_taken();
};
