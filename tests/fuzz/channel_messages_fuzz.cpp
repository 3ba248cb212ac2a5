// Fuzz target for what the client puts into the channel block and the slot:
// the first byte selects the heartbeat channel, the process-control channel
// or an upload status file; the rest is the channel's raw 1024 bytes (flag
// byte, text, possibly no terminator) or the file's content. The runtime is
// set up as the wrapper runs it: requests are recorded, never acted on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "api/app_ipc.h"
#include "api/runtime_state.h"
#include "api/timer_thread.h"
#include "api/trickle.h"
#include "tests/fuzz/fuzz_slot.h"

namespace {

CHANNEL_BLOCK block;
APP_CLIENT_SHM shm;

void fill(MSG_CHANNEL& channel, const uint8_t* data, size_t size) {
    memset(channel.buf, 0, sizeof(channel.buf));
    memcpy(channel.buf, data, size < sizeof(channel.buf) ? size : sizeof(channel.buf));
    channel.buf[0] = 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 65536 || !fuzz_slot::enter()) return 0;
    shm.shm = &block;
    app_client_shm = &shm;
    zelka_runtime::options = ZELKA_OPTIONS();
    zelka_runtime::options.is_main_program = 1;
    zelka_runtime::options.watch_heartbeat = 1;
    zelka_runtime::options.handle_control_msgs = 1;
    switch (data[0] % 3) {
        case 0: {
            fill(block.heartbeat, data + 1, size - 1);
            handle_heartbeat_msg();
            if (block.heartbeat.buf[0] != 0) abort();
            break;
        }
        case 1: {
            fill(block.process_control, data + 1, size - 1);
            char msg[MSG_CHANNEL_SIZE];
            if (!block.process_control.get_msg(msg)) abort();
            if (strlen(msg) >= MSG_CHANNEL_SIZE - 1) abort();
            std::lock_guard<std::mutex> lock(zelka_runtime::mutex);
            handle_process_control_msg(msg);
            break;
        }
        default: {
            if (!fuzz_slot::put_file("zelka_ufs_result.tgz", data + 1, size - 1)) return 0;
            handle_upload_file_status();
            break;
        }
    }
    return 0;
}
