#include "api/app_ipc.h"

#include <cstring>

namespace {

// Loads and stores of the flag byte are atomic so that neither the compiler
// nor the processor moves the text accesses across them.
char load_flag(const char* flag) {
    return __atomic_load_n(flag, __ATOMIC_ACQUIRE);
}

void store_flag(char* flag, char value) {
    __atomic_store_n(flag, value, __ATOMIC_RELEASE);
}

void put_text(char* buf, const char* msg) {
    size_t n = strnlen(msg, MSG_CHANNEL_TEXT_MAX);
    memcpy(buf + 1, msg, n);
    buf[1 + n] = 0;
}

}  // namespace

bool MSG_CHANNEL::get_msg(char* msg) {
    if (!load_flag(&buf[0])) return false;
    // The peer may leave the text unterminated; never read past the channel.
    size_t n = strnlen(buf + 1, MSG_CHANNEL_TEXT_MAX);
    memcpy(msg, buf + 1, n);
    msg[n] = 0;
    store_flag(&buf[0], 0);
    return true;
}

bool MSG_CHANNEL::send_msg(const char* msg) {
    if (load_flag(&buf[0])) return false;
    put_text(buf, msg);
    store_flag(&buf[0], 1);
    return true;
}

void MSG_CHANNEL::send_msg_overwrite(const char* msg) {
    put_text(buf, msg);
    store_flag(&buf[0], 1);
}

bool MSG_CHANNEL::has_msg() const {
    return load_flag(&buf[0]) != 0;
}

void APP_CLIENT_SHM::reset_msgs() {
    if (shm) memset(shm, 0, sizeof(CHANNEL_BLOCK));
}
