/*
 * Turns a host name or an address literal into a zero-filled sockaddr_storage with family and
 * address set, leaving the port at 0 for the caller to fill in. Literals are decoded directly;
 * anything else goes through getaddrinfo. A failed lookup stores its code per thread, and the
 * error text is built from that code on request. A successful lookup does not clear it.
 */
#include "lib/name_resolution.h"

#include "lib/error_numbers.h"
#include "lib/str_util.h"
#include "lib/util.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// The resolver's error of this thread's last failed lookup, as the classic
// resolver codes (HOST_NOT_FOUND, TRY_AGAIN, ...).
thread_local int last_resolver_error = 0;

// Codes without a classic counterpart pass through unchanged, and socket_error_str shows them as a
// bare number.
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

}  // namespace

void reset_dns() {}

int resolve_hostname(const char* name, sockaddr_storage& addr) {
    addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    // IPv4 only, which is what makes the sockaddr_in cast in the loop below valid.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(name, nullptr, &hints, &res);
    if (rc != 0) {
        last_resolver_error = resolver_code(rc);
        fprintf(stderr, "%s: getaddrinfo: %s\n", time_to_string(dtime()), gai_strerror(rc));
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

const char* socket_error_str() {
    // One buffer per thread, so a returned text holds until the same thread formats another
    // numeric message.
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
