// One attempt to connect the link: the address checked, a non-blocking
// connect waited for within its time-out, keepalive on the connected socket,
// and each failure told once with the server's address until the link has
// been up in between.
#include "vexlon/link.h"
#include "vexlon/linkInternal.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "function/console.h"
#include "function/handles.h"
#include "function/runState.h"
#include "function/status.h"

namespace {

constexpr int kKeepIdle = 60;      // seconds of silence before the first probe
constexpr int kKeepInterval = 10;  // seconds between probes
constexpr int kKeepCount = 6;      // unanswered probes that end the connection

std::atomic<bool> badAddressReported{false};

void enableKeepalive(int s) {
    const int on = 1;
    if (::setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0 ||
        ::setsockopt(s, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepIdle, sizeof kKeepIdle) != 0 ||
        ::setsockopt(s, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepInterval, sizeof kKeepInterval) != 0 ||
        ::setsockopt(s, IPPROTO_TCP, TCP_KEEPCNT, &kKeepCount, sizeof kKeepCount) != 0) {
        std::perror("keepalive");
    }
}

// Why the last attempt to connect failed, empty once connected: the same
// failure again stays quiet until the link has been up in between.
std::string lastFailure;

// A failed attempt, named with the server's address (attempts run on the
// supervisor's thread only).
void linkFailed(const std::string& reason) {
    statusLink(false);
    if (reason == lastFailure) return;
    lastFailure = reason;
    linkinternal::tellLink("failed", reason);
}

}  // namespace

int linkinternal::openLink(int timeoutSeconds) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    if (::inet_pton(AF_INET, serverIP, &addr.sin_addr) != 1) {
        if (!badAddressReported.exchange(true))
            std::fprintf(stderr, "Invalid server address: %s\n", serverIP);
        return -1;
    }
    if (serverPort < 1 || serverPort > 65535) {
        if (!badAddressReported.exchange(true))
            std::fprintf(stderr, "Invalid server port: %d\n", serverPort);
        return -1;
    }
    addr.sin_port = htons(static_cast<uint16_t>(serverPort));

    unique_fd owned(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int s = owned.get();
    if (!owned) {
        const int err = errno;
        printfAt(LOG_WARNING, "Socket creation failed\n");
        linkFailed(std::strerror(err));
        return -1;
    }
    int flags = ::fcntl(s, F_GETFL, 0);
    if (flags < 0) flags = 0;
    ::fcntl(s, F_SETFL, flags | O_NONBLOCK);

    if (::connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        if (errno != EINPROGRESS) {
            const int err = errno;
            printfAt(LOG_WARNING, "Connection failed immediately\n");
            linkFailed(std::strerror(err));
            return -1;
        }
        const int waitSeconds = std::clamp(timeoutSeconds, 0, INT_MAX / 1000);
        // Waited for in short slices on the monotonic clock, so that a stop
        // ends an attempt at a peer that never answers at once.
        using clock = std::chrono::steady_clock;
        const auto deadline = clock::now() + std::chrono::seconds(waitSeconds);
        pollfd p{s, POLLOUT, 0};
        int ready = 0;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
            if (left <= 0 || stop_flag.load() != 0) break;
            ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 100)));
            if (ready != 0 && !(ready < 0 && errno == EINTR)) break;
            ready = 0;
        }
        if (ready == 0 && stop_flag.load() != 0) {
            return -1;
        }
        if (ready == 0) {
            printfAt(LOG_WARNING, "Connection timeout (%d seconds)\n", timeoutSeconds);
            linkFailed("no answer within " + std::to_string(timeoutSeconds) + " s");
            ::usleep(1000);
            return -1;
        }
        if (ready < 0) {
            const int err = errno;
            printfAt(LOG_WARNING, "select() error\n");
            linkFailed(std::strerror(err));
            return -1;
        }
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
            if (err == 0) err = errno;
            // refused, unreachable and the like
            linkFailed(std::strerror(err));
            ::usleep(1000);
            return -1;
        }
    }
    ::fcntl(s, F_SETFL, flags);
    enableKeepalive(s);
    std::puts("Connected to Server!");
    lastFailure.clear();
    sock.store(owned.release());
    statusLink(true);
    return s;
}

int connectSock(int timeoutSeconds) {
    return linkinternal::openLink(timeoutSeconds) >= 0 ? 0 : 1;
}
