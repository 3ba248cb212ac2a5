#include "lib/network.h"

#include "lib/error_numbers.h"
#include "lib/str_util.h"
#include "lib/util.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// The resolver's error of this thread's last failed lookup, as the classic
// resolver codes (HOST_NOT_FOUND, TRY_AGAIN, ...).
thread_local int last_resolver_error = 0;

int resolver_code(int gai_error) {
    switch (gai_error) {
    case EAI_NONAME: return HOST_NOT_FOUND;
    case EAI_AGAIN: return TRY_AGAIN;
    case EAI_FAIL: return NO_RECOVERY;
#ifdef EAI_NODATA
    case EAI_NODATA: return NO_DATA;
#endif
    case EAI_SYSTEM: return NETDB_INTERNAL;
    default: return gai_error;
    }
}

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
    addr.sin_port = 0;
    addr.sin_addr.s_addr = htonl(is_remote ? INADDR_ANY : INADDR_LOOPBACK);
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
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &n, &len) != 0) return errno;
    return n;
}

void reset_dns() {}

int resolve_hostname(const char* name, sockaddr_storage& addr) {
    addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(name, nullptr, &hints, &res);
    if (rc != 0) {
        last_resolver_error = resolver_code(rc);
        print_error("getaddrinfo", gai_strerror(rc));
        return ERR_GETADDRINFO;
    }
    for (addrinfo* p = res; p; p = p->ai_next) {
        if (p->ai_addrlen > sizeof(addr)) continue;
        memset(&addr, 0, sizeof(addr));
        memcpy(&addr, p->ai_addr, p->ai_addrlen);
        const sockaddr_in* in = reinterpret_cast<const sockaddr_in*>(&addr);
        if ((ntohl(in->sin_addr.s_addr) >> 24) != 127) break;
    }
    freeaddrinfo(res);
    return 0;
}

int resolve_hostname_or_ip_addr(const char* text, sockaddr_storage& addr) {
    in_addr v4;
    if (inet_pton(AF_INET, text, &v4) == 1) {
        memset(&addr, 0, sizeof(addr));
        sockaddr_in* in = reinterpret_cast<sockaddr_in*>(&addr);
        in->sin_family = AF_INET;
        in->sin_addr = v4;
        return 0;
    }
    in6_addr v6;
    if (inet_pton(AF_INET6, text, &v6) == 1) {
        memset(&addr, 0, sizeof(addr));
        sockaddr_in6* in6 = reinterpret_cast<sockaddr_in6*>(&addr);
        in6->sin6_family = AF_INET6;
        in6->sin6_addr = v6;
        return 0;
    }
    return resolve_hostname(text, addr);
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
    return false;
}

const char* socket_error_str() {
    thread_local char buf[80];
    switch (last_resolver_error) {
    case HOST_NOT_FOUND: return "host not found";
    case TRY_AGAIN: return "host not found or server failure";
    case NO_RECOVERY: return "a nonrecoverable error occurred";
    case NO_DATA: return "valid name, no data record of requested type";
    case NETDB_INTERNAL:
        snprintf(buf, sizeof(buf), "network internal error %d", errno);
        return buf;
    default:
        snprintf(buf, sizeof(buf), "error %d", last_resolver_error);
        return buf;
    }
}
