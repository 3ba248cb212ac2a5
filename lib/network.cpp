/*
 * Creates and configures TCP sockets, finds a free port by binding a socket and letting it go, and
 * compares socket addresses. Descriptors are handed out raw: the caller owns what zelka_socket
 * opens and has to close it. No state is kept between calls.
 */
#include "lib/network.h"

#include "lib/error_numbers.h"
#include "lib/str_util.h"
#include "lib/util.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

void print_error(const char* call, const char* text) {
    fprintf(stderr, "%s: %s: %s\n", time_to_string(dtime()), call, text);
}

}  // namespace

int zelka_get_port(bool is_remote, int& port) {
    int fd;
    int retval = zelka_socket(fd, AF_INET);
    if (retval) return retval;
    sockaddr_in addr;
    memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    // Port 0 lets the kernel pick a free one; getsockname below then reads which it chose.
    addr.sin_port = 0;
    addr.sin_addr.s_addr = htonl(is_remote ? INADDR_ANY : INADDR_LOOPBACK);
    // A failure from here on has to close fd, since the caller never sees it.
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        close(fd);
        return ERR_BIND;
    }
    socklen_t len = sizeof(addr);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        close(fd);
        return ERR_SOCKET;
    }
    close(fd);
    port = ntohs(addr.sin_port);
    return 0;
}

int zelka_socket(int& fd, int family) {
    fd = socket(family, SOCK_STREAM, 0);
    if (fd < 0) {
        print_error("socket", strerror(errno));
        return ERR_SOCKET;
    }
    // Without this a program started by exec would inherit the socket and keep its port in use.
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    return 0;
}

int zelka_socket_asynch(int fd, bool asynch) {
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0) return ERR_FCNTL;
    flags = asynch ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    if (fcntl(fd, F_SETFL, flags) < 0) return ERR_FCNTL;
    return 0;
}

int zelka_close_socket(int fd) {
    return close(fd);
}

int get_socket_error(int fd) {
    int n = 0;
    socklen_t len = sizeof(n);
    // Reading SO_ERROR also clears it, so a second call does not report the same error again.
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &n, &len) != 0) return errno;
    return n;
}

bool is_localhost(const sockaddr_storage& addr) {
    if (addr.ss_family == AF_INET) {
        const sockaddr_in* in = reinterpret_cast<const sockaddr_in*>(&addr);
        return ntohl(in->sin_addr.s_addr) == INADDR_LOOPBACK;
    }
    if (addr.ss_family == AF_INET6) {
        const sockaddr_in6* in6 = reinterpret_cast<const sockaddr_in6*>(&addr);
        return IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr);
    }
    return false;
}

bool same_ip_addr(const sockaddr_storage& a, const sockaddr_storage& b) {
    // An IPv4 address and its IPv4-mapped IPv6 form therefore count as different.
    if (a.ss_family != b.ss_family) return false;
    if (a.ss_family == AF_INET) {
        const sockaddr_in* x = reinterpret_cast<const sockaddr_in*>(&a);
        const sockaddr_in* y = reinterpret_cast<const sockaddr_in*>(&b);
        return x->sin_addr.s_addr == y->sin_addr.s_addr;
    }
    if (a.ss_family == AF_INET6) {
        const sockaddr_in6* x = reinterpret_cast<const sockaddr_in6*>(&a);
        const sockaddr_in6* y = reinterpret_cast<const sockaddr_in6*>(&b);
        return memcmp(&x->sin6_addr, &y->sin6_addr, sizeof(x->sin6_addr)) == 0;
    }
    // Families other than IPv4 and IPv6 never match, even when the bytes are identical.
    return false;
}
