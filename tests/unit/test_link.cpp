// The server link over real loopback sockets: connecting, the event line,
// the receiver's zero-byte rule, and giving the link up.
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
#include <cstring>
#include <ctime>
#include <regex>
#include <string>
#include <thread>

#include "serverDB/registry.h"
#include "vexlon/controller.h"
#include "vexlon/link.h"

namespace {

using namespace std::chrono_literals;

// Joins t within the limit; false (and the thread left running) otherwise.
bool joinWithin(pthread_t t, std::chrono::milliseconds limit) {
    timespec deadline{};
    clock_gettime(CLOCK_REALTIME, &deadline);
    const auto ns = deadline.tv_nsec + std::chrono::nanoseconds(limit).count();
    deadline.tv_sec += ns / 1000000000;
    deadline.tv_nsec = ns % 1000000000;
    if (pthread_timedjoin_np(t, nullptr, &deadline) == 0) return true;
    pthread_detach(t);
    return false;
}

// Reads from fd until want bytes have come or nothing more comes for quiet.
std::string readFor(int fd, size_t want, std::chrono::milliseconds quiet) {
    std::string got;
    char chunk[1024];
    for (int rounds = 0; rounds < 100 && got.size() < want; ++rounds) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(quiet.count())) <= 0) break;
        const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        got.append(chunk, static_cast<size_t>(n));
    }
    return got;
}

// True when the other end has ended the connection (within a second).
bool seesEnd(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 1000) <= 0) return false;
    char c;
    return recv(fd, &c, 1, MSG_DONTWAIT) == 0;
}

// One link over a socket pair: `ours` stands in for the connected socket,
// `peer` is the server's end. The number `ours` is closed at the end, once,
// whether it still holds the socket or the placeholder left by a give-up.
class LinkPair : public ::testing::Test {
protected:
    void SetUp() override {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        ours = sv[0];
        peer = sv[1];
        stop_flag.store(0);
        sock.store(ours);
        connectSockOK.store(0);
        std::memset(buffer, 0, sizeof buffer);
    }
    void TearDown() override {
        const int s = sock.exchange(-1);
        if (s != -1 && s != ours) close(s);
        close(ours);
        close(peer);
        connectSockOK.store(1);
        std::memset(buffer, 0, sizeof buffer);
    }
    pthread_t start(void* (*body)(void*)) {
        pthread_t t{};
        EXPECT_EQ(pthread_create(&t, nullptr, body, nullptr), 0);
        return t;
    }
    int ours = -1;
    int peer = -1;
};

struct EventCase {
    const char* fid;
    size_t textLength;  // of the waiting text, filled with 'x'
    size_t lineLength;  // bytes the server must receive
};

TEST_F(LinkPair, SenderFormsTheEventLineCutTo511) {
    const EventCase cases[] = {
        {"0001", 4, 4 + 19 + 4},
        {"0001", 488, 511},   // exactly fits
        {"0001", 489, 511},   // one over: cut
        {"0001", 511, 511},   // the fullest buffer
        {"", 511, 511},
        {"", 0, 0},           // empty slot: nothing is sent
    };
    const std::regex stamp(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})");
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("fid=\"") + c.fid + "\" text=" + std::to_string(c.textLength));
        std::snprintf(g_result.fid, sizeof g_result.fid, "%s", c.fid);
        std::memset(buffer, 0, sizeof buffer);
        std::memset(buffer, 'x', c.textLength);
        connectSockOK.store(0);
        sock.store(ours);

        const pthread_t t = start(send_thread);
        const std::string got = readFor(peer, c.lineLength + 1, 300ms);
        EXPECT_EQ(got.size(), c.lineLength);
        if (c.lineLength > 0) {
            const size_t f = std::strlen(c.fid);
            EXPECT_EQ(got.substr(0, f), c.fid);
            EXPECT_TRUE(std::regex_match(got.substr(f, 19), stamp)) << got.substr(f, 19);
            EXPECT_EQ(got.substr(f + 19), std::string(c.lineLength - f - 19, 'x'));
        }
        EXPECT_EQ(buffer[0], 0) << "the slot is emptied when the text is taken";

        // Marking the link down ends the sender within its 10 ms poll.
        connectSockOK.store(1);
        EXPECT_TRUE(joinWithin(t, 1000ms));
    }
}

TEST_F(LinkPair, FailedSendGivesTheLinkUp) {
    std::snprintf(g_result.fid, sizeof g_result.fid, "%s", "0001");
    close(peer);  // the server end is gone: the send fails with EPIPE, no signal
    peer = -1;
    std::strcpy(buffer, "EVENT");
    const pthread_t t = start(send_thread);
    EXPECT_TRUE(joinWithin(t, 2000ms));
    EXPECT_EQ(sock.load(), -1);
    EXPECT_EQ(connectSockOK.load(), 1);
}

TEST_F(LinkPair, ReceiverIgnoresZeroChunksAndEndsOnServerClose) {
    chkSchTime.store(12345);
    const pthread_t t = start(recv_thread);
    ASSERT_EQ(send(peer, "\0\x01\x02", 3, MSG_NOSIGNAL), 3);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(chkSchTime.load(), 12345) << "a chunk starting with a zero byte asks for no check";
    EXPECT_EQ(sock.load(), ours) << "and does not end the link";
    EXPECT_EQ(connectSockOK.load(), 0);

    shutdown(peer, SHUT_RDWR);  // the server closes the connection
    EXPECT_TRUE(joinWithin(t, 2000ms));
    EXPECT_EQ(sock.load(), -1);
    EXPECT_EQ(connectSockOK.load(), 1);
}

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
