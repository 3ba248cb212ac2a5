// The request channel between the tool and a running VM's front end: a
// stream socket in the home's run/ folder; each connection carries one
// request line and one reply line ("ok ..." or "error CODE TEXT").
// Thread safety: reentrant; a SESSION_SERVER belongs to one thread.
#pragma once

#include <string>

// Sends one request and waits up to `timeout` seconds for the reply.
// 0 with `reply` set, or -1 when the front end cannot be reached.
int session_request(const std::string& socket_path, const std::string& request, std::string& reply,
                    double timeout);

class SESSION_SERVER {
public:
    ~SESSION_SERVER();
    // Listens on `socket_path` (an old socket file is replaced). 0 or -1.
    int listen_on(const std::string& socket_path);
    // Waits up to `timeout` seconds for a request. 1 with the request line
    // and the connection kept for reply(), 0 when none came, -1 on error.
    int next_request(double timeout, std::string& request);
    // Answers the request taken last and closes its connection.
    void reply(const std::string& text);

private:
    int listen_fd_ = -1;
    int client_fd_ = -1;
    std::string path_;
};
