// Process-wide state of the client runtime: the options in force, the record
// of the client's requests, the timer thread's counters, and the flags by
// which the application thread queues work for the timer thread.
//
// Thread safety: three actors share this state: the application thread, the
// timer thread and the SIGALRM handler on the application thread. Everything
// that more than one of them touches after initialisation is a lock-free
// std::atomic (so the signal handler may read it too); `options`,
// `standalone` and the thread handles are set during initialisation, before
// the timer thread starts, and only read afterwards. `mutex` serialises the
// handling of a process-control message with the end of a critical section.
// The graphics addresses and the upload results have locks of their own.
#pragma once

#include <atomic>
#include <mutex>
#include <pthread.h>
#include <string>
#include <vector>

#include "lib/filesys.h"

struct APP_CLIENT_SHM;

// What the runtime does by itself; 0 = off, nonzero = on. Order matters to
// callers that fill the record positionally.
struct ZELKA_OPTIONS {
    int spare_flag;           // copied, never consulted
    int is_main_program;      // slot lock, finish file
    int watch_heartbeat;      // read heartbeats, detect a dead client
    int handle_control_msgs;  // read the process-control channel
    int send_status_reports;  // timer thread reports CPU time and progress
    int act_on_control_msgs;  // runtime suspends/ends the application itself
    int fork_worker;          // parallel mode: a master relays to a child
    int control_descendants;  // suspend/resume/kill descendants with the app
};

// The client's requests as recorded by the timer thread.
struct ZELKA_STATUS {
    std::atomic<int> no_heartbeat{0};
    std::atomic<int> suspended{0};
    std::atomic<int> quit_request{0};
    std::atomic<int> reread_init_data{0};
    std::atomic<int> abort_request{0};
    std::atomic<double> working_set_size{0};
    std::atomic<double> max_working_set_size{0};
    std::atomic<int> network_suspended{0};

    ZELKA_STATUS() = default;
    ZELKA_STATUS(const ZELKA_STATUS& other) { *this = other; }
    // Field by field; each field is read once, so a copy taken while the
    // timer thread writes may mix old and new fields.
    ZELKA_STATUS& operator=(const ZELKA_STATUS& other);
    // Sets every field to 0.
    void clear();
};

// One upload result received from the client.
struct UPLOAD_FILE_STATUS {
    std::string name;  // the file's name after the "zelka_ufs_" prefix
    int status;
};

// The record of the client's requests; the application reads it directly.
extern ZELKA_STATUS zelka_status;
// The attachment to the channel block; null in standalone mode.
extern APP_CLIENT_SHM* app_client_shm;

namespace zelka_runtime {

constexpr int ADDRESS_MAX = 255;
// The slot lock in the working directory.
constexpr const char* LOCK_FILE_NAME = "zelka_lockfile";

extern ZELKA_OPTIONS options;
extern bool standalone;
extern FILE_LOCK file_lock;
extern std::mutex mutex;

// Init-data figures the timer thread reads, taken once at initialisation
// (the application may reload the init data meanwhile).
extern std::atomic<int> client_pid;
extern std::atomic<double> fraction_done_start;
extern std::atomic<double> fraction_done_end;

extern std::atomic<int> interrupt_count;          // 0.1 s ticks so far
extern std::atomic<int> running_interrupt_count;  // ticks while not suspended
extern std::atomic<int> heartbeat_giveup_count;   // tick count of a dead client
extern std::atomic<double> initial_wu_cpu_time;
extern std::atomic<double> last_wu_cpu_time;
extern std::atomic<double> last_checkpoint_cpu_time;
extern std::atomic<double> fraction_done;  // -1 after initialisation: none yet
extern std::atomic<int> time_until_checkpoint;
extern std::atomic<int> app_min_checkpoint_period;
extern std::atomic<bool> ready_to_checkpoint;
extern std::atomic<int> in_critical_section;
extern std::atomic<bool> suspend_request;
extern std::atomic<bool> finishing;
extern std::atomic<bool> zelka_disable_timer_thread;
extern pthread_t worker_thread_handle;
extern pthread_t timer_thread_handle;
extern std::atomic<bool> worker_thread_exit_flag;
extern std::atomic<int> worker_thread_exit_status;
extern std::atomic<void (*)()> timer_callback;
extern std::atomic<double> bytes_sent;
extern std::atomic<double> bytes_received;
extern std::atomic<bool> want_network;
extern std::atomic<bool> have_network;
extern std::atomic<bool> network_grant_pending;
extern std::atomic<bool> have_new_trickle_up;
extern std::atomic<bool> have_new_upload_file;
extern std::atomic<bool> handle_trickle_downs;
extern std::atomic<bool> have_trickle_down;

// The addresses to announce, guarded by address_mutex.
extern std::mutex address_mutex;
extern std::string web_graphics_url;
extern std::string remote_desktop_addr;
extern std::atomic<bool> send_web_graphics_url;
extern std::atomic<bool> send_remote_desktop_addr;

// Upload results in arrival order, guarded by upload_status_mutex.
extern std::mutex upload_status_mutex;
extern std::vector<UPLOAD_FILE_STATUS> upload_file_status;

}  // namespace zelka_runtime

// Prints the message prefix (zelka_msg_prefix), a blank and the formatted
// text to standard error.
void zelka_msg(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The standalone flag: no client, no channels, no messages sent.
bool zelka_is_standalone();

// Copies zelka_status into `s`; returns 0.
int zelka_get_status(ZELKA_STATUS* s);
