/*
 * Exchanges single text lines over a Unix stream socket. The client side connects, sends its
 * request and waits for a line on the same connection. The server side listens, takes one request
 * and holds that connection open until reply() answers and closes it, so each request taken needs
 * its reply before the next is awaited.
 */
#include "sim/vbox/session_channel.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "lib/util.h"

#ifndef MSG_NOSIGNAL
#define MSG_NOSIGNAL 0  // callers ignore SIGPIPE where the flag is missing
#endif

namespace {

// The path must fit together with its final zero, hence >=; cutting a longer one short would name
// a different socket.
bool make_address(const std::string& path, struct sockaddr_un& addr) {
    memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof(addr.sun_path)) return false;
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return true;
}

// Reads up to a newline or the end, waiting until `deadline`. False on timeout or error.
bool read_line(int fd, std::string& line, double deadline) {
    line.clear();
    for (;;) {
        // The time left is worked out afresh on each pass, so signals or a peer sending byte by
        // byte cannot stretch the wait.
        int ms = static_cast<int>((deadline - dtime()) * 1000);
        if (ms <= 0) return false;
        struct pollfd p = {fd, POLLIN, 0};
        int r = poll(&p, 1, ms);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        char buf[512];
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        // At the end of the stream, text without a newline still counts as a line; having received
        // nothing counts as failure.
        if (n <= 0) return !line.empty();
        line.append(buf, static_cast<size_t>(n));
        size_t nl = line.find('\n');
        if (nl != std::string::npos) {
            // Drops the newline and whatever came after it, as one line is expected per direction.
            line.erase(nl);
            return true;
        }
    }
}

// send may take only part of the text, so it goes on from `done`. A failure is not reported; the
// client notices it when no reply line arrives.
void write_all(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

}  // namespace

int session_request(const std::string& socket_path, const std::string& request, std::string& reply,
                    double timeout) {
    struct sockaddr_un addr;
    if (!make_address(socket_path, addr)) return -1;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) != 0) {
        close(fd);
        return -1;
    }
    write_all(fd, request + "\n");
    bool ok = read_line(fd, reply, dtime() + timeout);
    close(fd);
    return ok ? 0 : -1;
}

SESSION_SERVER::~SESSION_SERVER() {
    if (client_fd_ >= 0) close(client_fd_);
    if (listen_fd_ >= 0) close(listen_fd_);
}

int SESSION_SERVER::listen_on(const std::string& socket_path) {
    struct sockaddr_un addr;
    if (!make_address(socket_path, addr)) return -1;
    // bind fails when the socket file already exists, so one left behind must go first.
    unlink(socket_path.c_str());
    listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) return -1;
    if (bind(listen_fd_, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) != 0 ||
        listen(listen_fd_, 16) != 0) {
        return -1;
    }
    path_ = socket_path;
    return 0;
}

int SESSION_SERVER::next_request(double timeout, std::string& request) {
    struct pollfd p = {listen_fd_, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(timeout * 1000));
    // A wait cut short by a signal is reported as no request, not as an error.
    if (r < 0) return errno == EINTR ? 0 : -1;
    if (r == 0) return 0;
    int fd = accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) return 0;
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    // A client that connects but sends no full line is dropped after 5 seconds; this wait comes on
    // top of `timeout`.
    if (!read_line(fd, request, dtime() + 5)) {
        close(fd);
        return 0;
    }
    client_fd_ = fd;
    return 1;
}

void SESSION_SERVER::reply(const std::string& text) {
    if (client_fd_ < 0) return;
    write_all(client_fd_, text + "\n");
    close(client_fd_);
    client_fd_ = -1;
}
