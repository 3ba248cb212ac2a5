// Socket helpers: free-port discovery, stream sockets that child processes
// do not inherit, and address comparison. Name resolution has a unit of its
// own (lib/name_resolution.h), so that a program that only needs a free port
// does not take in the C library's resolver and name-service modules.
// Thread safety: reentrant.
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
// 127.0.0.1 or ::1.
bool is_localhost(const sockaddr_storage& addr);
// Same family and address (the port is not compared).
bool same_ip_addr(const sockaddr_storage& a, const sockaddr_storage& b);
