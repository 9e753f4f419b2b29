// Shared helpers of the server link's tests over real sockets: the slowdown
// of sanitizer builds, a bounded join, reading the server's end, and a link
// over a socket pair.
#pragma once
#include <gtest/gtest.h>

#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <string>

#include "function/runState.h"
#include "vexlon/link.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kSlow = 5;  // sanitizer builds run several times slower
#else
constexpr int kSlow = 1;
#endif

// Joins t within the limit; false (and the thread left running) otherwise.
inline bool joinWithin(pthread_t t, std::chrono::milliseconds limit) {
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
inline std::string readFor(int fd, size_t want, std::chrono::milliseconds quiet) {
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
inline bool seesEnd(int fd) {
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
