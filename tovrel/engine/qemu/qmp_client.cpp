/*
 * Talks to a monitor over a non-blocking unix stream socket, turning its byte stream into JSON
 * messages, one per line. connect or attach must succeed first: both run the handshake, which
 * takes the greeting and then sends qmp_capabilities through the same path as later commands. A
 * command goes out through send_line, and read_message then polls, appends bytes to in_ and has
 * take_line cut lines from it. Events met while a reply is awaited go to events_, from which
 * wait_event and next_event hand them out. A deadline fixed on entry is passed down, so the nested
 * waits share one limit.
 */
#include "tovrel/engine/qemu/qmp_client.h"

#include "lib/error_numbers.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#ifndef MSG_NOSIGNAL
#define MSG_NOSIGNAL 0
#endif

namespace {

using CLOCK = std::chrono::steady_clock;

// How often a command's wait asks whether to stop.
constexpr int CUT_SHORT_POLL_MS = 100;

// Turns a limit in seconds into a fixed point in time, so that several waits in one call use up
// the same budget instead of each starting it anew. A negative limit counts as 0.
CLOCK::time_point deadline_after(double seconds) {
    if (seconds < 0) seconds = 0;
    return CLOCK::now() + std::chrono::duration_cast<CLOCK::duration>(std::chrono::duration<double>(seconds));
}

// Milliseconds left until the deadline for poll(), rounded up so that a
// wait never ends before it.
int poll_ms(CLOCK::time_point deadline) {
    auto left = deadline - CLOCK::now();
    if (left <= CLOCK::duration::zero()) return 0;
    // Adding 999 microseconds before the truncating cast rounds up: 1.5 ms left becomes 2.499 ms
    // and so 2. Truncating alone would give 1, and poll() would wake before the deadline.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left + std::chrono::microseconds(999));
    return ms.count() > 1000000 ? 1000000 : static_cast<int>(ms.count());
}

// Non-blocking, closed at exec, and no SIGPIPE where the socket option exists
// (elsewhere MSG_NOSIGNAL does it).
int prepare_socket(int fd) {
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return ERR_FCNTL;
    // Without this flag a program started by this process would inherit the descriptor and hold
    // the connection open after close() here.
    if (fcntl(fd, F_SETFD, FD_CLOEXEC) < 0) return ERR_FCNTL;
#ifdef SO_NOSIGPIPE
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof(one));
#endif
    return 0;
}

// True also for a lone carriage return, which is what an empty line ended by CR LF leaves once the
// line feed is cut off.
bool is_blank(const std::string& s) {
    return s.find_first_not_of(" \t\r") == std::string::npos;
}

}  // namespace

void QMP_EVENT::clear() {
    name.clear();
    data.clear();
    seconds = 0;
    microseconds = 0;
}

void QMP_REPLY::clear() {
    value.clear();
    error_class.clear();
    error_desc.clear();
}

QMP_CLIENT::~QMP_CLIENT() {
    close();
}

// Dropping the buffer keeps half a line of the old connection from being joined to the first line
// of the next. Events already queued stay, so the caller can still take them after the connection
// is gone. May be called repeatedly.
void QMP_CLIENT::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    in_.clear();
    scanned_ = 0;
}

int QMP_CLIENT::connect(const std::string& path, double timeout) {
    close();
    sockaddr_un addr{};
    // The terminating zero must fit too, hence >=: with a 108-byte sun_path the longest path
    // accepted has 107 bytes.
    if (path.empty() || path.size() >= sizeof(addr.sun_path)) return ERR_INVALID_PARAM;
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    CLOCK::time_point deadline = deadline_after(timeout);
    for (;;) {
        int rc = connect_once(addr, deadline);
        if (rc != ERR_NOT_FOUND) return rc;
        if (CLOCK::now() >= deadline) return ERR_TIMEOUT;
        // Sleeps 20 ms between attempts, or only what is left when the deadline is nearer.
        std::this_thread::sleep_for(std::min<CLOCK::duration>(deadline - CLOCK::now(), std::chrono::milliseconds(20)));
    }
}

// One attempt, on a non-blocking socket so that a listener whose queue is
// full cannot hold it: 0 connected and greeted, ERR_NOT_FOUND to try again,
// else the failure.
int QMP_CLIENT::connect_once(const sockaddr_un& addr, CLOCK::time_point deadline) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) return ERR_SOCKET;
    fd_ = fd;
    int rc = prepare_socket(fd_);
    if (rc) {
        close();
        return rc;
    }
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
        int e = errno;
        // The connection is still being made: writability signals its end and SO_ERROR then holds
        // the result, 0 for success. If the wait fails or runs out, EAGAIN makes it a retry, which
        // connect turns into ERR_TIMEOUT once the deadline has passed.
        if (e == EINPROGRESS) {
            pollfd p{fd_, POLLOUT, 0};
            socklen_t len = sizeof(e);
            if (poll(&p, 1, poll_ms(deadline)) != 1 || getsockopt(fd_, SOL_SOCKET, SO_ERROR, &e, &len) != 0) e = EAGAIN;
        }
        // The socket is closed before a retry, so each attempt starts with a fresh one. A missing
        // path, a refusal, a full queue or an interruption can pass while the peer starts up;
        // other errors end connect at once.
        if (e) {
            close();
            return e == ENOENT || e == ECONNREFUSED || e == EAGAIN || e == EINTR ? ERR_NOT_FOUND : ERR_QMP_CLOSED;
        }
    }
    rc = handshake(deadline);
    if (rc) close();
    return rc;
}

int QMP_CLIENT::attach(int fd, double timeout) {
    close();
    fd_ = fd;
    int rc = prepare_socket(fd_);
    if (rc == 0) rc = handshake(deadline_after(timeout));
    if (rc) close();
    return rc;
}

int QMP_CLIENT::handshake(CLOCK::time_point deadline) {
    greeting_.clear();
    JSON_VALUE message;
    int rc = read_message(deadline, message);
    if (rc) return rc;
    // The first message has to be the greeting; anything else, even a valid event, means the peer
    // does not speak this protocol.
    const JSON_VALUE* qmp = message.find("QMP");
    if (!qmp || !qmp->is_object()) return ERR_BAD_FORMAT;
    greeting_ = *qmp;
    QMP_REPLY reply;
    return execute_until("qmp_capabilities", JSON_VALUE(), deadline, nullptr, reply);
}

int QMP_CLIENT::execute(const std::string& command, const JSON_VALUE& arguments, double timeout, QMP_REPLY& reply) {
    return execute_until(command, arguments, deadline_after(timeout), nullptr, reply);
}

int QMP_CLIENT::execute(const std::string& command, const JSON_VALUE& arguments, double timeout,
                        const std::function<bool()>& cut_short, QMP_REPLY& reply) {
    return execute_until(command, arguments, deadline_after(timeout), cut_short, reply);
}

int QMP_CLIENT::execute_until(const std::string& command, const JSON_VALUE& arguments, CLOCK::time_point deadline,
                              const std::function<bool()>& cut_short, QMP_REPLY& reply) {
    reply.clear();
    if (fd_ < 0) return ERR_QMP_CLOSED;
    // Ids grow for the client's whole life and are not reset on reconnecting, so a late reply
    // cannot match a newer command.
    int64_t id = ++next_id_;
    JSON_VALUE message = JSON_VALUE::object();
    message.add("execute", command);
    if (!arguments.is_null()) message.add("arguments", arguments);
    message.add("id", id);
    int rc = send_line(message.write() + "\n", deadline);
    if (rc) return rc;
    for (;;) {
        JSON_VALUE in;
        rc = read_message(deadline, in, cut_short);
        if (rc) return rc;
        if (in.find("event")) {
            queue_event(in);
            // A peer that never stops talking does not hold the caller past its limit.
            if (CLOCK::now() >= deadline) return ERR_TIMEOUT;
            continue;
        }
        const JSON_VALUE* ret = in.find("return");
        const JSON_VALUE* error = in.find("error");
        if (!ret && !error) return ERR_BAD_FORMAT;
        // An error about a line the peer could not read carries no id; any
        // other reply names its command.
        const JSON_VALUE* reply_id = in.find("id");
        int64_t n = 0;
        // A late reply to an earlier command: if command 7 timed out and 8 is waiting, the reply
        // with id 7 is skipped here. The deadline is checked because read_message returns buffered
        // lines without looking at it.
        if (reply_id && !(reply_id->get_int(n) && n == id)) {
            if (CLOCK::now() >= deadline) return ERR_TIMEOUT;
            continue;
        }
        if (ret) {
            reply.value = *ret;
            return 0;
        }
        reply.error_class = error->string_member("class", "unknown");
        reply.error_desc = error->string_member("desc");
        return ERR_QMP_COMMAND_FAILED;
    }
}

int QMP_CLIENT::wait_event(double timeout, QMP_EVENT& event) {
    CLOCK::time_point deadline = deadline_after(timeout);
    for (;;) {
        if (next_event(event)) return 0;
        if (fd_ < 0) return ERR_QMP_CLOSED;
        JSON_VALUE in;
        int rc = read_message(deadline, in);
        if (rc) return rc;
        // No command is waiting here, so a reply can only be a late one and is dropped. An event
        // is queued and taken at the top of the loop, even if the deadline has passed meanwhile.
        if (in.find("event")) {
            queue_event(in);
        } else if (!in.find("return") && !in.find("error")) {
            return ERR_BAD_FORMAT;
        } else if (CLOCK::now() >= deadline) {
            return ERR_TIMEOUT;
        }
    }
}

bool QMP_CLIENT::next_event(QMP_EVENT& event) {
    if (events_.empty()) return false;
    event = std::move(events_.front());
    events_.pop_front();
    return true;
}

void QMP_CLIENT::queue_event(const JSON_VALUE& message) {
    QMP_EVENT event;
    event.name = message.string_member("event");
    if (const JSON_VALUE* data = message.find("data")) event.data = *data;
    if (const JSON_VALUE* stamp = message.find("timestamp")) {
        if (const JSON_VALUE* s = stamp->find("seconds")) s->get_int(event.seconds);
        if (const JSON_VALUE* us = stamp->find("microseconds")) us->get_int(event.microseconds);
    }
    // Bounds the memory a peer can take up when the caller does not collect events; the newest are
    // kept since they tell the current state.
    if (events_.size() >= MAX_QUEUED_EVENTS) {
        events_.pop_front();
        events_dropped_++;
    }
    events_.push_back(std::move(event));
}

int QMP_CLIENT::send_line(const std::string& line, CLOCK::time_point deadline) {
    size_t sent = 0;
    while (sent < line.size()) {
        // Sending is tried before any wait, so even a limit of 0 can get a command out. The socket
        // may take only part of the line, and the loop goes on from there.
        ssize_t n = send(fd_, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            close();
            return ERR_QMP_CLOSED;
        }
        pollfd p{fd_, POLLOUT, 0};
        if (poll(&p, 1, poll_ms(deadline)) == 0) {
            // Half a command on the wire would garble the next one.
            if (sent) close();
            return ERR_TIMEOUT;
        }
    }
    return 0;
}

// 1 with a line taken from the buffer (without its line break), 0 when no
// whole line is there, ERR_BUFFER_OVERFLOW for a line past the limit.
int QMP_CLIENT::take_line(std::string& line) {
    // Resumes where the last search ended, so a long line arriving in many pieces is not searched
    // from its start each time.
    size_t nl = in_.find('\n', scanned_);
    if (nl == std::string::npos) {
        scanned_ = in_.size();
        return in_.size() > max_line_ ? ERR_BUFFER_OVERFLOW : 0;
    }
    // The limit excludes the line break: with a limit of 10, ten bytes and a break pass, while
    // eleven bytes fail with or without one.
    if (nl > max_line_) return ERR_BUFFER_OVERFLOW;
    line.assign(in_, 0, nl);
    in_.erase(0, nl + 1);
    scanned_ = 0;
    return 1;
}

int QMP_CLIENT::read_message(CLOCK::time_point deadline, JSON_VALUE& message,
                             const std::function<bool()>& cut_short) {
    char buf[65536];
    bool polled = false;
    for (;;) {
        if (fd_ < 0) return ERR_QMP_CLOSED;
        std::string line;
        int got = take_line(line);
        if (got == ERR_BUFFER_OVERFLOW) {
            close();
            return ERR_BUFFER_OVERFLOW;
        }
        if (got == 1) {
            if (is_blank(line)) continue;
            JSON_LIMITS limits;
            limits.max_size = max_line_;
            // The line has already left the buffer, so after a failure the next call goes on with
            // the line that follows.
            if (message.parse(line, limits) != 0 || !message.is_object()) return ERR_BAD_FORMAT;
            return 0;
        }
        // A timeout of 0 still takes what has arrived; after that, the limit holds.
        if (polled && CLOCK::now() >= deadline) return ERR_TIMEOUT;
        polled = true;
        if (cut_short && cut_short()) return ERR_QMP_CUT_SHORT;
        pollfd p{fd_, POLLIN, 0};
        int ms = poll_ms(deadline);
        if (cut_short) ms = std::min(ms, CUT_SHORT_POLL_MS);
        int ready = poll(&p, 1, ms);
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) {
            if (CLOCK::now() < deadline) {
                // Only a slice of the wait ended, at most 100 ms when cut_short is given. Clearing
                // the flag grants one more poll, so data arriving right at the deadline is still
                // read.
                polled = false;
                continue;
            }
            return ERR_TIMEOUT;
        }
        ssize_t n = read(fd_, buf, sizeof(buf));
        if (n > 0) {
            // One read may bring part of a line or several lines; whatever is not consumed stays
            // in in_ for later calls, also after a timeout.
            in_.append(buf, static_cast<size_t>(n));
        } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            close();
            return ERR_QMP_CLOSED;
        }
    }
}
