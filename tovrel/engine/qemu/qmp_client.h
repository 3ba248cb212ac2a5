// A client of a QEMU machine monitor (QMP): JSON messages, one per line, over
// a unix stream socket. It reads the greeting, leaves capabilities
// negotiation, sends commands with an id and waits for the reply of that id,
// and queues the asynchronous events (STOP, RESUME, SHUTDOWN, RESET,
// GUEST_PANICKED, ...) that arrive meanwhile for the caller to take.
// Every call has a time limit, measured on the monotonic clock, and never
// waits past it. The peer is not trusted: a line longer than the limit ends
// the connection, a line that is not a JSON object fails the call waiting
// for it and is dropped. A reply that comes after its command timed out is
// recognised by its id and dropped.
// Thread safety: none; one thread owns a client.
#pragma once

#include "lib/json_value.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>

#include <sys/un.h>

// The peer closed the connection, or it was closed after a fault.
constexpr int ERR_QMP_CLOSED = -1101;
// The command was refused: the error reply is in QMP_REPLY.
constexpr int ERR_QMP_COMMAND_FAILED = -1102;
// The caller's cut_short said to stop waiting for the reply.
constexpr int ERR_QMP_CUT_SHORT = -1103;

struct QMP_EVENT {
    std::string name;
    JSON_VALUE data;       // null when the event has none
    int64_t seconds = 0;   // the peer's time stamp
    int64_t microseconds = 0;

    void clear();
};

struct QMP_REPLY {
    JSON_VALUE value;         // the "return" member
    std::string error_class;  // for an error reply
    std::string error_desc;

    void clear();
};

class QMP_CLIENT {
public:
    static constexpr size_t DEFAULT_MAX_LINE = 1024 * 1024;
    static constexpr size_t MAX_QUEUED_EVENTS = 1024;

    QMP_CLIENT() = default;
    ~QMP_CLIENT();
    QMP_CLIENT(const QMP_CLIENT&) = delete;
    QMP_CLIENT& operator=(const QMP_CLIENT&) = delete;

    // Connects to the monitor socket at `path` (retrying while it does not
    // exist yet or refuses, as when QEMU is still starting), reads the
    // greeting and negotiates capabilities, all within `timeout` seconds.
    // A unix socket path is short: use one relative to the working directory.
    // Returns 0; ERR_INVALID_PARAM for a path too long for a socket address;
    // ERR_SOCKET or ERR_FCNTL when no socket can be made or set up; ERR_TIMEOUT
    // (also for a listener that does not take the connection); ERR_QMP_CLOSED;
    // ERR_BAD_FORMAT for a greeting that is not one; ERR_BUFFER_OVERFLOW for
    // an over-long line; ERR_QMP_COMMAND_FAILED when negotiation is refused.
    // On failure the client is closed.
    int connect(const std::string& path, double timeout);
    // The same handshake over a socket already connected, which the client
    // then owns (closed on failure too).
    int attach(int fd, double timeout);

    // Sends the command (with `arguments` unless they are null) and waits up
    // to `timeout` seconds for its reply, queueing the events before it.
    // Returns 0 with the reply's value; ERR_QMP_COMMAND_FAILED with the error
    // class and description; ERR_TIMEOUT (the connection stays usable, unless
    // the command could be sent only in part); ERR_QMP_CLOSED; ERR_BAD_FORMAT
    // when a line that is not a message arrived (dropped; the connection
    // stays); ERR_BUFFER_OVERFLOW for an over-long line (connection closed).
    int execute(const std::string& command, const JSON_VALUE& arguments, double timeout, QMP_REPLY& reply);
    int execute(const std::string& command, double timeout, QMP_REPLY& reply) {
        return execute(command, JSON_VALUE(), timeout, reply);
    }
    // The same, asking `cut_short` several times a second while it waits for
    // the reply, and ERR_QMP_CUT_SHORT once it says true (the connection
    // stays usable: the late reply is dropped when it comes).
    int execute(const std::string& command, const JSON_VALUE& arguments, double timeout,
                const std::function<bool()>& cut_short, QMP_REPLY& reply);

    // The oldest queued event, or else the next to arrive within `timeout`
    // seconds (0: only what has arrived already). Returns 0; ERR_TIMEOUT;
    // ERR_QMP_CLOSED once the queue is empty and the connection closed;
    // ERR_BAD_FORMAT or ERR_BUFFER_OVERFLOW as for `execute`.
    int wait_event(double timeout, QMP_EVENT& event);
    // Takes the oldest queued event without reading; false when none.
    bool next_event(QMP_EVENT& event);

    // The socket, for the caller's own poll(); -1 when closed.
    int fd() const { return fd_; }
    bool is_open() const { return fd_ >= 0; }
    void close();
    // The greeting's "QMP" member ({"version": ..., "capabilities": ...}).
    const JSON_VALUE& greeting() const { return greeting_; }
    // Events dropped because the queue was full (the oldest go first).
    size_t events_dropped() const { return events_dropped_; }
    void set_max_line(size_t bytes) { max_line_ = bytes; }

private:
    using CLOCK = std::chrono::steady_clock;

    int fd_ = -1;
    std::string in_;
    size_t scanned_ = 0;  // bytes of in_ known to hold no line break
    int64_t next_id_ = 0;
    size_t max_line_ = DEFAULT_MAX_LINE;
    JSON_VALUE greeting_;
    std::deque<QMP_EVENT> events_;
    size_t events_dropped_ = 0;

    int connect_once(const sockaddr_un& addr, CLOCK::time_point deadline);
    int handshake(CLOCK::time_point deadline);
    int execute_until(const std::string& command, const JSON_VALUE& arguments, CLOCK::time_point deadline,
                      const std::function<bool()>& cut_short, QMP_REPLY& reply);
    int send_line(const std::string& line, CLOCK::time_point deadline);
    int read_message(CLOCK::time_point deadline, JSON_VALUE& message,
                     const std::function<bool()>& cut_short = nullptr);
    int take_line(std::string& line);
    void queue_event(const JSON_VALUE& message);
};
