// Socket helpers: free-port discovery, stream sockets that child processes
// do not inherit, name resolution and address comparison.
// Thread safety: reentrant, except that socket_error_str describes the last
// resolution failure of the calling thread in a per-thread buffer.
#pragma once

#include <sys/socket.h>

// A TCP port that is free now (not reserved: another process may take it
// before the caller binds it), bound on 127.0.0.1, or on every interface
// when is_remote. ERR_SOCKET or ERR_BIND; port is unchanged on failure.
int zelka_get_port(bool is_remote, int& port);

// A new close-on-exec stream socket of the address family; ERR_SOCKET (fd
// then holds the negative result; the system error goes to stderr).
int zelka_socket(int& fd, int family);
// Sets or clears the non-blocking flag, keeping the other flags; ERR_FCNTL.
int zelka_socket_asynch(int fd, bool asynch);
// close's result.
int zelka_close_socket(int fd);
// The socket's pending error (SO_ERROR), or errno if it cannot be read.
int get_socket_error(int fd);
// Nothing to reset on this platform: the resolver rereads its setup itself.
void reset_dns();

// The first non-loopback IPv4 address of the name (the last loopback one if
// there is no other); ERR_GETADDRINFO (the error goes to stderr).
int resolve_hostname(const char* name, sockaddr_storage& addr);
// A dotted IPv4 or an IPv6 literal, else resolve_hostname.
int resolve_hostname_or_ip_addr(const char* text, sockaddr_storage& addr);
// 127.0.0.1 or ::1.
bool is_localhost(const sockaddr_storage& addr);
// Same family and address (the port is not compared).
bool same_ip_addr(const sockaddr_storage& a, const sockaddr_storage& b);
// Text for this thread's last resolution failure.
const char* socket_error_str();
