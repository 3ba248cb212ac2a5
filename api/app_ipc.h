// The block of eight one-way message channels shared with the client.
//
// The layout below is an interface with the client and must not change: eight
// 1024-byte channels back to back, 8192 bytes, no header, no padding. Byte 0
// of a channel is its flag (0 empty, anything else full), bytes 1..1023 a
// zero-terminated text of at most 1022 characters.
//
// The flag is the only synchronisation between the two processes: a writer
// stores the text before it raises the flag (release), a reader copies the
// text before it lowers the flag (acquire on reading it).
// Thread safety: each channel has one writing and one reading thread across
// both processes; the operations never block.
#pragma once

#include <cstddef>

// Longest message text a channel carries.
constexpr int MSG_CHANNEL_TEXT_MAX = 1022;
// Buffer size a reader of get_msg must provide.
constexpr int MSG_CHANNEL_SIZE = 1024;

struct MSG_CHANNEL {
    char buf[MSG_CHANNEL_SIZE];

    // Moves a waiting message into `msg` (room for 1023 bytes) and empties
    // the channel; false, `msg` untouched, when the channel is empty.
    bool get_msg(char* msg);
    // Puts `msg` (cut to 1022 characters) into an empty channel; false, the
    // channel untouched, when it still holds an unread message.
    bool send_msg(const char* msg);
    // Puts `msg` into the channel, replacing any unread message.
    void send_msg_overwrite(const char* msg);
    // True while the channel holds an unread message.
    bool has_msg() const;
};

struct CHANNEL_BLOCK {
    MSG_CHANNEL process_control;  // client to application
    MSG_CHANNEL reserved_1;       // never touched by the application
    MSG_CHANNEL reserved_2;       // never touched by the application
    MSG_CHANNEL graphics_info;    // application to client
    MSG_CHANNEL heartbeat;        // client to application
    MSG_CHANNEL app_status;       // application to client
    MSG_CHANNEL trickle_up;       // application to client
    MSG_CHANNEL trickle_down;     // client to application
};

static_assert(sizeof(MSG_CHANNEL) == 1024, "channel size is an interface");
static_assert(sizeof(CHANNEL_BLOCK) == 8192, "block size is an interface");
static_assert(offsetof(CHANNEL_BLOCK, process_control) == 0, "channel offset");
static_assert(offsetof(CHANNEL_BLOCK, graphics_info) == 3072, "channel offset");
static_assert(offsetof(CHANNEL_BLOCK, heartbeat) == 4096, "channel offset");
static_assert(offsetof(CHANNEL_BLOCK, app_status) == 5120, "channel offset");
static_assert(offsetof(CHANNEL_BLOCK, trickle_up) == 6144, "channel offset");
static_assert(offsetof(CHANNEL_BLOCK, trickle_down) == 7168, "channel offset");

// The file the client creates in the slot directory when it selects the
// memory-mapped block (shm_key -1 in the init data).
#define MMAPPED_FILE_NAME "zelka_mmap_file"

// One attachment to the channel block; `shm` is null until attached. The
// mapping is never detached: it lasts until the process exits.
struct APP_CLIENT_SHM {
    CHANNEL_BLOCK* shm;

    APP_CLIENT_SHM() : shm(nullptr) {}
    // Empties all eight channels (zeroes the whole block).
    void reset_msgs();
};
