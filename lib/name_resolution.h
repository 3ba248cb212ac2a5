// Name resolution: host names and address literals to socket addresses.
// Kept apart from the socket helpers: the C library's resolver loads its
// name-service modules at run time, even in a statically linked program.
// Thread safety: reentrant, except that socket_error_str describes the last
// resolution failure of the calling thread in a per-thread buffer.
#pragma once

#include <sys/socket.h>

// Nothing to reset on this platform: the resolver rereads its setup itself.
void reset_dns();

// The first non-loopback IPv4 address of the name (the last loopback one if
// there is no other); ERR_GETADDRINFO (the error goes to stderr).
int resolve_hostname(const char* name, sockaddr_storage& addr);
// A dotted IPv4 or an IPv6 literal, else resolve_hostname.
int resolve_hostname_or_ip_addr(const char* text, sockaddr_storage& addr);
// Text for this thread's last resolution failure.
const char* socket_error_str();
