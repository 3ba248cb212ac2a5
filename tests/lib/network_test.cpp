#include "lib/network.h"
#include "lib/name_resolution.h"

#include "lib/error_numbers.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

#include <string>

namespace {

bool bind_loopback(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    close(fd);
    return ok;
}

TEST(Network, GetPortGivesAPortThatCanBeBound) {
    for (bool remote : {false, true}) {
        int port = -1;
        ASSERT_EQ(zelka_get_port(remote, port), 0);
        EXPECT_GE(port, 1);
        EXPECT_LE(port, 65535);
        EXPECT_TRUE(bind_loopback(port)) << port;
    }
}

TEST(Network, SocketIsCloseOnExecAndAsynchKeepsOtherFlags) {
    int fd = -1;
    ASSERT_EQ(zelka_socket(fd, AF_INET), 0);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    int before = fcntl(fd, F_GETFL);
    EXPECT_EQ(zelka_socket_asynch(fd, true), 0);
    EXPECT_EQ(fcntl(fd, F_GETFL), before | O_NONBLOCK);
    EXPECT_EQ(zelka_socket_asynch(fd, false), 0);
    EXPECT_EQ(fcntl(fd, F_GETFL), before & ~O_NONBLOCK);
    EXPECT_EQ(get_socket_error(fd), 0);
    EXPECT_EQ(zelka_close_socket(fd), 0);
    EXPECT_EQ(zelka_socket_asynch(fd, true), ERR_FCNTL);
}

TEST(Network, SocketFailureIsReportedOnOneLine) {
    int fd = 0;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(zelka_socket(fd, 12345), ERR_SOCKET);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_LT(fd, 0);
    EXPECT_NE(err.find(": socket: "), std::string::npos) << err;
    EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
}

TEST(Network, AddressLiteralsAndComparison) {
    sockaddr_storage v4, v4_again, v6, other;
    ASSERT_EQ(resolve_hostname_or_ip_addr("127.0.0.1", v4), 0);
    ASSERT_EQ(resolve_hostname_or_ip_addr("127.0.0.1", v4_again), 0);
    ASSERT_EQ(resolve_hostname_or_ip_addr("::1", v6), 0);
    ASSERT_EQ(resolve_hostname_or_ip_addr("10.1.2.3", other), 0);
    EXPECT_EQ(v4.ss_family, AF_INET);
    EXPECT_EQ(v6.ss_family, AF_INET6);
    EXPECT_TRUE(is_localhost(v4));
    EXPECT_TRUE(is_localhost(v6));
    EXPECT_FALSE(is_localhost(other));
    EXPECT_TRUE(same_ip_addr(v4, v4_again));
    EXPECT_FALSE(same_ip_addr(v4, other));
    EXPECT_FALSE(same_ip_addr(v4, v6));
    sockaddr_storage v4_net;
    ASSERT_EQ(resolve_hostname_or_ip_addr("127.0.0.2", v4_net), 0);
    EXPECT_FALSE(is_localhost(v4_net)) << "only 127.0.0.1 exactly";
}

TEST(Network, ResolveLocalhostAndFailure) {
    sockaddr_storage addr;
    ASSERT_EQ(resolve_hostname("localhost", addr), 0);
    EXPECT_EQ(addr.ss_family, AF_INET);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(resolve_hostname("", addr), ERR_GETADDRINFO);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(": getaddrinfo: "), std::string::npos) << err;
    EXPECT_STREQ(socket_error_str(), "host not found");
}

}  // namespace
