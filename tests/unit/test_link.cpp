// The server link over real loopback sockets: connecting (the blocking,
// keepalive socket, refusal, time-out, a bad address), giving the link up
// and the shutdown retiring the socket's number, and the supervisor taking a
// lost link up again at its retry time and stopping at once.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "link_test_support.h"
#include "serverDB/registry.h"
#include "function/config.h"
#include "vexlon/controller.h"
#include "vexlon/link.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST_F(LinkPair, ShutdownWakesTheReceiverAndRetiresTheNumber) {
    const pthread_t t = start(recv_thread);
    std::this_thread::sleep_for(100ms);  // the receiver is waiting in recv
    closeLinkForShutdown();
    EXPECT_EQ(sock.load(), -1);
    EXPECT_TRUE(joinWithin(t, 2000ms)) << "the shutdown must end a waiting receive";
    EXPECT_EQ(connectSockOK.load(), 1) << "the receiver gives the link up as it leaves";

    EXPECT_TRUE(seesEnd(peer)) << "the server sees the end of the connection";
    // The number stays taken, but no longer by the socket: a thread still
    // holding it gets errors and never reaches a descriptor opened later.
    EXPECT_NE(fcntl(ours, F_GETFD), -1);
    int err = 0;
    socklen_t len = sizeof err;
    EXPECT_EQ(getsockopt(ours, SOL_SOCKET, SO_ERROR, &err, &len), -1);
    EXPECT_EQ(errno, ENOTSOCK);
    char c;
    EXPECT_EQ(recv(ours, &c, 1, MSG_DONTWAIT), -1);
}

TEST_F(LinkPair, GiveUpTakesTheSocketOnce) {
    giveUpLink();
    EXPECT_EQ(sock.load(), -1);
    EXPECT_EQ(connectSockOK.load(), 1);
    giveUpLink();  // nothing left to close: no effect on the number
    closeLinkForShutdown();
    EXPECT_NE(fcntl(ours, F_GETFD), -1);
    EXPECT_TRUE(seesEnd(peer));
}

TEST(LinkSupervisor, RetakesALostLinkAtItsRetryTimeAndStopsAtOnce) {
    const DeviceConfig savedConfig = config;
    const NotiRegistry savedRegistry = g_result;
    g_result.fid[0] = '\0';
    config.connectRetryTime = 1;

    const int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(l, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(l, 4), 0);
    socklen_t alen = sizeof a;
    getsockname(l, reinterpret_cast<sockaddr*>(&a), &alen);
    std::snprintf(config.serverIp, sizeof config.serverIp, "%s", "127.0.0.1");
    config.serverPort = ntohs(a.sin_port);

    stop_flag.store(0);
    sock.store(-1);
    connectSockOK.store(1);
    testing::internal::CaptureStdout();
    pthread_t sup{};
    ASSERT_EQ(pthread_create(&sup, nullptr, connecTry, nullptr), 0);

    // The server drops each connection at once; the supervisor takes the
    // lost link up again at its next retry time, not sooner.
    std::vector<Clock::time_point> accepted;
    for (int i = 0; i < 3; ++i) {
        pollfd p{l, POLLIN, 0};
        if (poll(&p, 1, 5000 * kSlow) <= 0) break;
        const int c = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) break;
        accepted.push_back(Clock::now());
        close(c);
    }
    EXPECT_EQ(accepted.size(), 3u);
    for (size_t i = 1; i < accepted.size(); ++i) {
        const auto gap = accepted[i] - accepted[i - 1];
        EXPECT_GE(gap, 950ms) << "reconnected before the retry time";
        EXPECT_LE(gap, 1000ms + 500ms * kSlow);
    }

    // Midway through a pause, a stop ends the supervisor at once.
    std::this_thread::sleep_for(300ms);
    const auto t0 = Clock::now();
    stop_flag.store(1);
    wakeLinkThreads();
    const bool ended = joinWithin(sup, 2000ms);
    const auto took = Clock::now() - t0;
    std::fflush(stdout);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(ended);
    EXPECT_LT(took, 30ms * kSlow) << std::chrono::duration<double, std::milli>(took).count() << " ms";
    EXPECT_NE(out.find("Connected to Server!"), std::string::npos) << out;

    close(l);
    stop_flag.store(0);
    config = savedConfig;
    g_result = savedRegistry;
}

// connectSock against loopback listeners.
class Connect : public ::testing::Test {
protected:
    void SetUp() override {
        stop_flag.store(0);
        sock.store(-1);
    }
    void TearDown() override {
        const int s = sock.exchange(-1);
        if (s != -1) close(s);
        for (int fd : keep) close(fd);
    }
    // A socket bound to 127.0.0.1 on an OS-chosen port; listening if backlog >= 0.
    int bound(int backlog) {
        const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        EXPECT_GE(s, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        if (backlog >= 0) {
            EXPECT_EQ(listen(s, backlog), 0);
        }
        socklen_t len = sizeof a;
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
        keep.push_back(s);
        std::snprintf(serverIP, sizeof serverIP, "%s", "127.0.0.1");
        serverPort = ntohs(a.sin_port);
        return s;
    }
    static std::string captured() {
        std::fflush(stdout);
        return testing::internal::GetCapturedStdout();
    }
    std::vector<int> keep;
};

int sockInt(int fd, int level, int name) {
    int v = -1;
    socklen_t len = sizeof v;
    getsockopt(fd, level, name, &v, &len);
    return v;
}

TEST_F(Connect, ConnectedSocketIsBlockingWithKeepalive) {
    bound(4);
    testing::internal::CaptureStdout();
    EXPECT_EQ(connectSock(10), 0);
    EXPECT_EQ(captured(), "Connected to Server!\n");
    const int s = sock.load();
    ASSERT_GE(s, 0);
    EXPECT_EQ(fcntl(s, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(fcntl(s, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(sockInt(s, SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(sockInt(s, IPPROTO_TCP, TCP_KEEPIDLE), 60);
    EXPECT_EQ(sockInt(s, IPPROTO_TCP, TCP_KEEPINTVL), 10);
    EXPECT_EQ(sockInt(s, IPPROTO_TCP, TCP_KEEPCNT), 6);
}

TEST_F(Connect, RefusedFailsWithTheImmediateLineOrNone) {
    bound(-1);  // bound, not listening: refused
    testing::internal::CaptureStdout();
    EXPECT_EQ(connectSock(10), 1);
    const std::string out = captured();
    EXPECT_TRUE(out.empty() || out == "Connection failed immediately\n") << out;
    EXPECT_EQ(sock.load(), -1);
}

TEST_F(Connect, SilentServerTimesOut) {
    const int l = bound(0);
    // Fill the accept queue so that the next SYN goes unanswered.
    for (int i = 0; i < 2; ++i) {
        const int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        socklen_t len = sizeof a;
        getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
        connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
        keep.push_back(c);
    }
    std::this_thread::sleep_for(100ms);
    testing::internal::CaptureStdout();
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(connectSock(1), 1);
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(captured(), "Connection timeout (1 seconds)\n");
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 5s);
    EXPECT_EQ(sock.load(), -1);
}

TEST_F(Connect, BadAddressFailsEveryTimeAndIsReportedOnce) {
    const char* bad[] = {"", "localhost", "256.1.1.1", "1.2.3", "::1", "127.0.0.1 "};
    bound(4);  // a live listener on serverPort: only the address is wrong
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    for (const char* ip : bad) {
        std::snprintf(serverIP, sizeof serverIP, "%s", ip);
        EXPECT_EQ(connectSock(1), 1) << ip;
        EXPECT_EQ(sock.load(), -1) << ip;
    }
    EXPECT_EQ(captured(), "");
    std::fflush(stderr);
    const std::string err = testing::internal::GetCapturedStderr();
    size_t count = 0;
    for (size_t at = err.find("Invalid server address"); at != std::string::npos;
         at = err.find("Invalid server address", at + 1))
        ++count;
    EXPECT_EQ(count, 1u) << err;
}

}  // namespace
