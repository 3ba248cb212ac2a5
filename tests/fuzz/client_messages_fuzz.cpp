// Fuzz target for what a client can put into the shared block: the input is
// the channel block's bytes (any flags, texts without terminators), and what
// follows the first 8192 bytes becomes an upload status file. The timer
// thread's loop reads every incoming channel; the recorded requests stay
// 0/1 flags and finite figures, and nothing is read past a channel.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "api/app_ipc.h"
#include "api/runtime_state.h"
#include "api/timer_thread.h"
#include "tests/fuzz/fuzz_slot.h"

using namespace zelka_runtime;

namespace {

bool is_flag(int x) {
    return x == 0 || x == 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 8192 + 4096 || !fuzz_slot::enter()) return 0;
    static CHANNEL_BLOCK block;
    static APP_CLIENT_SHM shm;
    memset(&block, 0, sizeof(block));
    size_t n = size < sizeof(block) ? size : sizeof(block);
    memcpy(&block, data, n);
    if (!fuzz_slot::put_file("zelka_ufs_f", data + n, size - n)) return 0;
    shm.shm = &block;
    app_client_shm = &shm;
    options = ZELKA_OPTIONS{};
    options.watch_heartbeat = options.handle_control_msgs = 1;
    handle_trickle_downs = true;
    interrupt_count = 0;
    heartbeat_giveup_count = 1 << 30;
    zelka_status.clear();
    for (int i = 0; i < 10; i++) timer_tick();
    if (!is_flag(zelka_status.suspended) || !is_flag(zelka_status.quit_request) ||
        !is_flag(zelka_status.abort_request) || !is_flag(zelka_status.reread_init_data) ||
        !is_flag(zelka_status.network_suspended) || zelka_status.no_heartbeat != 0) {
        abort();
    }
    if (!std::isfinite(zelka_status.working_set_size) ||
        !std::isfinite(zelka_status.max_working_set_size)) {
        abort();
    }
    std::lock_guard<std::mutex> lock(upload_status_mutex);
    if (upload_file_status.size() > 1) abort();
    upload_file_status.clear();
    return 0;
}
