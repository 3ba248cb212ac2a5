/*
 * Lets one thread cut another's sleep short through a flag guarded by a mutex, and packs the
 * request flags into one comparable number.
 */
#include "api/request_wait.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "api/runtime_state.h"

namespace {

std::mutex wait_mutex;
std::condition_variable woken;
bool pending = false;

}  // namespace

void zelka_request_recorded() {
    {
        std::lock_guard<std::mutex> lock(wait_mutex);
        pending = true;
    }
    woken.notify_all();
}

bool zelka_wait_for_request(double seconds) {
    std::unique_lock<std::mutex> lock(wait_mutex);
    if (seconds > 0) {
        // The steady clock: a change of the wall clock neither ends the
        // sleep early nor stretches it.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        // The flag is tested before sleeping and after each wake-up, so an earlier request returns
        // at once and a spurious wake-up sleeps on.
        woken.wait_until(lock, deadline, [] { return pending; });
    }
    bool requested = pending;
    // Taking the flag clears it, so several requests before one wait count once.
    pending = false;
    return requested;
}

int zelka_request_signature() {
    const std::atomic<int>* flags[] = {&zelka_status.suspended,        &zelka_status.quit_request,
                                       &zelka_status.abort_request,    &zelka_status.reread_init_data,
                                       &zelka_status.network_suspended, &zelka_status.no_heartbeat};
    int signature = 0;
    // The first flag ends up as the highest of six bits: suspended alone gives 32, with
    // no_heartbeat 33.
    for (const std::atomic<int>* f : flags) signature = signature << 1 | (f->load() != 0);
    return signature;
}
