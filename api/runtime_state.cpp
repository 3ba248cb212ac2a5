/*
 * Defines the process-wide state and the few functions that copy, clear or print. Initialisation
 * fills in the options, the lock and the starting figures; afterwards the threads communicate by
 * setting and reading the atomics, with mutexes for the strings and the vector, which cannot be
 * atomic. The values given here hold until initialisation or a later store replaces them.
 */
#include "api/runtime_state.h"

#include <cstdarg>
#include <cstdio>

#include "api/msg_prefix.h"

ZELKA_STATUS zelka_status;
// Stays null until attach_channels has mapped the block, so test it before using a channel.
APP_CLIENT_SHM* app_client_shm = nullptr;

namespace zelka_runtime {

ZELKA_OPTIONS options = {};
bool standalone = false;
FILE_LOCK file_lock;
std::mutex mutex;

std::atomic<int> client_pid{0};
std::atomic<double> fraction_done_start{0};
std::atomic<double> fraction_done_end{1};

std::atomic<int> interrupt_count{0};
std::atomic<int> running_interrupt_count{0};
// An absolute tick count, not a remaining time: at tick 50 initialisation sets it to 50 plus
// HEARTBEAT_GIVEUP_TICKS.
std::atomic<int> heartbeat_giveup_count{0};
std::atomic<double> initial_wu_cpu_time{0};
std::atomic<double> last_wu_cpu_time{0};
std::atomic<double> last_checkpoint_cpu_time{0};
std::atomic<double> fraction_done{0};
std::atomic<int> time_until_checkpoint{0};
std::atomic<int> app_min_checkpoint_period{0};
std::atomic<bool> ready_to_checkpoint{false};
std::atomic<int> in_critical_section{0};
std::atomic<bool> suspend_request{false};
std::atomic<bool> finishing{false};
std::atomic<bool> zelka_disable_timer_thread{false};
pthread_t worker_thread_handle;
pthread_t timer_thread_handle;
std::atomic<bool> worker_thread_exit_flag{false};
std::atomic<int> worker_thread_exit_status{0};
std::atomic<void (*)()> timer_callback{nullptr};
std::atomic<double> bytes_sent{0};
std::atomic<double> bytes_received{0};
std::atomic<bool> want_network{false};
std::atomic<bool> have_network{false};
std::atomic<bool> network_grant_pending{false};
std::atomic<bool> have_new_trickle_up{false};
std::atomic<bool> have_new_upload_file{false};
std::atomic<bool> handle_trickle_downs{false};
std::atomic<bool> have_trickle_down{true};

std::mutex address_mutex;
std::string web_graphics_url;
std::string remote_desktop_addr;
std::atomic<bool> send_web_graphics_url{false};
std::atomic<bool> send_remote_desktop_addr{false};

std::mutex upload_status_mutex;
std::vector<UPLOAD_FILE_STATUS> upload_file_status;

// An atomic built on a lock could deadlock if the handler interrupted the thread holding that
// lock.
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler reads these");
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler reads these");

}  // namespace zelka_runtime

// Atomics cannot be copy-assigned, so each field is loaded and stored by name; a new field must be
// added here and in clear().
ZELKA_STATUS& ZELKA_STATUS::operator=(const ZELKA_STATUS& other) {
    if (this == &other) return *this;
    no_heartbeat = other.no_heartbeat.load();
    suspended = other.suspended.load();
    quit_request = other.quit_request.load();
    reread_init_data = other.reread_init_data.load();
    abort_request = other.abort_request.load();
    working_set_size = other.working_set_size.load();
    max_working_set_size = other.max_working_set_size.load();
    network_suspended = other.network_suspended.load();
    return *this;
}

void ZELKA_STATUS::clear() {
    no_heartbeat = 0;
    suspended = 0;
    quit_request = 0;
    reread_init_data = 0;
    abort_request = 0;
    working_set_size = 0;
    max_working_set_size = 0;
    network_suspended = 0;
}

void zelka_msg(const char* format, ...) {
    char prefix[256];
    char text[2048];
    va_list args;
    va_start(args, format);
    // Longer text is cut to 2047 characters; no line break is added, so the caller's format has to
    // bring its own.
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    // Prefix and text go out in a single call because stdio locks the stream per call, which keeps
    // another thread's message from falling between them.
    fprintf(stderr, "%s %s", zelka_msg_prefix(prefix, sizeof(prefix)), text);
}

bool zelka_is_standalone() {
    return zelka_runtime::standalone;
}

int zelka_get_status(ZELKA_STATUS* s) {
    *s = zelka_status;
    return 0;
}
