// The standing TCP link to the server: the supervisor that connects and
// reconnects, the receiver that turns a poke into a schedule check, and the
// sender of event lines.
//
// Descriptor numbers. A receiver or sender may still hold the number of a
// socket that another thread has just given up. If that number were closed
// outright, a later socket()/open() anywhere in the process (a web request,
// say) could get it, and the old thread would then read from or write to
// that other descriptor. So giving the link up shuts the socket down (which
// also wakes a receive that is waiting), releases the socket by putting a
// /dev/null placeholder over its number (dup3), and leaves that number in
// `retired`. The supervisor closes the placeholder only after it has joined
// both threads of that connection, when nobody can name it any more.
#include "vexlon/link.h"
#include "vexlon/linkInternal.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "function/console.h"
#include "function/phoneRegistry.h"
#include "serverDB/scheduleRunner.h"
#include "function/config.h"
#include "function/runState.h"
#include "function/status.h"

char serverIP[25] = "127.0.0.1";  // replaced by [SERVER] ip when the supervisor starts
int serverPort = 7891;
std::atomic<int> sock{-1};
std::atomic<int> connectSockOK{1};
std::atomic<pthread_t> rx{0};
std::atomic<pthread_t> tx{0};
// A writer fills buffer[1..] and the terminating zero first and stores the
// first byte last, through std::atomic_ref with release order, writes again
// only once the sender has zeroed the first byte, and calls notifyLinkSender()
// after each text (queueLinkText does all of it).
char buffer[512];

namespace {

// What the sender and the supervisor sleep on. They wait without a time limit
// (the supervisor until its retry time) and are woken only when there is
// something to do: a text in buffer, the link given up, a stop.
struct LinkWake {
    std::mutex m;
    std::condition_variable sender;      // a text, the link given up, a stop
    std::condition_variable supervisor;  // a stop
    std::mutex writers;                  // one queueLinkText at a time
};

// Never destroyed: a detached sender may still wait on it while the process
// ends.
LinkWake& linkWake() {
    static LinkWake* w = new LinkWake;
    return *w;
}

// Takes the lock between the change the waiters test and the notify, so that
// a waiter that has just found nothing to do cannot miss it.
void wakeSender() {
    LinkWake& w = linkWake();
    { std::lock_guard<std::mutex> lock(w.m); }
    w.sender.notify_all();
}

constexpr int kKeepIdle = 60;      // seconds of silence before the first probe
constexpr int kKeepInterval = 10;  // seconds between probes
constexpr int kKeepCount = 6;      // unanswered probes that end the connection

std::atomic<int> retired{-1};  // last given-up number, placeholder still in it
std::atomic<bool> badAddressReported{false};

int placeholderFd() {
    static const int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    return fd;
}

// Ends the connection on s and releases the socket, keeping the number
// occupied until the supervisor closes it (see the top of this file).
void retireSocket(int s) {
    ::shutdown(s, SHUT_RDWR);
    const int ph = placeholderFd();
    if (ph >= 0) {
        while (::dup3(ph, s, O_CLOEXEC) < 0 && errno == EINTR) {
        }
    }
    // Without a placeholder the shut-down socket itself holds the number.
    retired.store(s);
}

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
    fprintfAt(stderr, LOG_WARNING, "link to %s:%d failed: %s\n", serverIP, serverPort, reason.c_str());
    statusError("link to " + std::string(serverIP) + ":" + std::to_string(serverPort) + " failed: " + reason);
}

// A link that was up is gone; reason says how. Not told during a stop.
void linkLost(const std::string& reason) {
    if (stop_flag.load() != 0) return;
    fprintfAt(stderr, LOG_WARNING, "link to %s:%d lost: %s\n", serverIP, serverPort, reason.c_str());
    statusError("link to " + std::string(serverIP) + ":" + std::to_string(serverPort) + " lost: " + reason);
}

// connectSock's work; returns the connected descriptor (also stored in sock)
// or -1. The descriptor is published only once connected, so that a shutdown
// during the attempt never closes a socket this function still waits on.
int openLink(int timeoutSeconds) {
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

    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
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
            ::close(s);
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
            ::close(s);
            return -1;
        }
        if (ready == 0) {
            ::close(s);
            printfAt(LOG_WARNING, "Connection timeout (%d seconds)\n", timeoutSeconds);
            linkFailed("no answer within " + std::to_string(timeoutSeconds) + " s");
            ::usleep(1000);
            return -1;
        }
        if (ready < 0) {
            const int err = errno;
            ::close(s);
            printfAt(LOG_WARNING, "select() error\n");
            linkFailed(std::strerror(err));
            return -1;
        }
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
            if (err == 0) err = errno;
            ::close(s);  // refused, unreachable and the like
            linkFailed(std::strerror(err));
            ::usleep(1000);
            return -1;
        }
    }
    ::fcntl(s, F_SETFL, flags);
    enableKeepalive(s);
    std::puts("Connected to Server!");
    lastFailure.clear();
    sock.store(s);
    statusLink(true);
    return s;
}

void copyServerSettings() {
    const size_t n = strnlen(config.serverIp, sizeof serverIP - 1);
    std::memcpy(serverIP, config.serverIp, n);
    serverIP[n] = '\0';
    serverPort = config.serverPort;
}

// The pause between supervisor passes: asleep until the retry time, or until
// wakeLinkThreads() reports a stop. A lost link waits for the retry time too.
// A setting of 0 or less still pauses 100 ms, so that a refused connection is
// not retried in a busy loop.
void pauseBeforeRetry() {
    using clock = std::chrono::steady_clock;
    const int secs = config.connectRetryTime;
    const auto deadline = clock::now() + (secs > 0 ? clock::duration(std::chrono::seconds(secs))
                                                   : clock::duration(std::chrono::milliseconds(100)));
    LinkWake& w = linkWake();
    std::unique_lock<std::mutex> lock(w.m);
    w.supervisor.wait_until(lock, deadline, [] { return stop_flag.load() != 0; });
}

// Per-connection state of the supervisor.
struct LinkRun {
    int fd = -1;             // number of the current connection
    bool rxStarted = false;  // a receiver was started for it
    bool txStarted = false;  // a sender was started for it
};

bool startThread(std::atomic<pthread_t>& h, void* (*body)(void*)) {
    pthread_t t;
    const int rc = ::pthread_create(&t, nullptr, body, nullptr);
    if (rc != 0) {
        errno = rc;
        std::perror("pthread_create");
        return false;
    }
    h.store(t);
    return true;
}

// Waits for the old receiver and sender, then closes the old number if both
// were reaped here. A handle already taken by the shutdown's detach means a
// thread may still run, so its number is left to the end of the process.
void reapLink(LinkRun& run) {
    bool reaped = true;
    std::printf("rx = %d... tx = %d\n", static_cast<int>(rx.load()), static_cast<int>(tx.load()));
    if (const pthread_t t = rx.exchange(0)) ::pthread_join(t, nullptr);
    else if (run.rxStarted) reaped = false;
    std::printf("rx = %d\n", static_cast<int>(rx.load()));
    if (const pthread_t t = tx.exchange(0)) ::pthread_join(t, nullptr);
    else if (run.txStarted) reaped = false;
    std::printf("tx = %d\n", static_cast<int>(tx.load()));

    if (run.fd != -1) {
        const int r = retired.exchange(-1);
        if (reaped && r == run.fd) ::close(r);
    }
    run = LinkRun{};
}

// After a successful connect: threads, then the hello.
void startLink(LinkRun& run, int fd) {
    run.fd = fd;
    connectSockOK.store(0);
    if (stop_flag.load() != 0) {
        // A stop came during the attempt; the shutdown may have run already.
        if (sock.exchange(-1) == fd) {
            ::close(fd);
            run.fd = -1;
        }
        connectSockOK.store(1);
        return;
    }
    if (!startThread(rx, recv_thread)) {
        giveUpLink();
        return;
    }
    run.rxStarted = true;
    if (!startThread(tx, send_thread)) {
        giveUpLink();
        return;
    }
    run.txStarted = true;
    const size_t n = strnlen(g_result.fid, sizeof g_result.fid);
    if (n > 0) ::send(fd, g_result.fid, n, MSG_NOSIGNAL);
}

}  // namespace

int connectSock(int timeoutSeconds) {
    return openLink(timeoutSeconds) >= 0 ? 0 : 1;
}

void* connecTry(void*) {
    copyServerSettings();
    // One thread answers every poke until the stop, so a flood of pokes
    // never adds threads.
    startScheduleWorker();
    LinkRun run;
    while (stop_flag.load() == 0) {
        if (connectSockOK.load() != 0) {
            reapLink(run);
            if (stop_flag.load() == 0) {
                const int fd = openLink(10);
                if (fd >= 0) startLink(run, fd);
            }
        }
        pauseBeforeRetry();
    }
    // Handles stored after the shutdown's detach pass are still held here.
    detachLinkThread(rx);
    detachLinkThread(tx);
    return nullptr;
}

void* recv_thread(void*) {
    const int fd = sock.load();
    char buf[512];
    while (stop_flag.load() == 0 && fd != -1 && sock.load() == fd) {
        const ssize_t n = ::recv(fd, buf, sizeof buf - 1, 0);
        if (n <= 0) {  // closed by the server, an error, or given up
            const int err = errno;
            if (sock.load() == fd) linkLost(n == 0 ? "closed by the server" : std::strerror(err));
            break;
        }
        buf[n] = '\0';
        // The check runs on the poke worker, so this thread goes on reading:
        // a flood does not back up, and a lost link is seen during a check.
        // The worker sets chkSchTime when the check starts.
        if (buf[0] != 0) requestScheduleCheck();
        ::usleep(1000);
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
            if (sock.load() == fd) linkLost(std::strerror(err != 0 ? err : errno));
            ::usleep(1000);
            break;
        }
    }
    giveUpLink();
    return nullptr;
}

void* send_thread(void*) {
    const int fd = sock.load();
    std::atomic_ref<char> head(buffer[0]);
    const auto linkLive = [fd] {
        return stop_flag.load() == 0 && fd != -1 && sock.load() == fd && connectSockOK.load() != 1;
    };
    LinkWake& w = linkWake();
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(w.m);
            w.sender.wait(lock, [&] { return !linkLive() || head.load(std::memory_order_acquire) != 0; });
        }
        if (!linkLive()) break;
        const char first = head.load(std::memory_order_acquire);
        if (first == 0) continue;
        char text[sizeof buffer];
        text[0] = first;
        std::memcpy(text + 1, buffer + 1, sizeof buffer - 1);
        text[sizeof text - 1] = '\0';
        head.store(0, std::memory_order_release);

        const time_t now = std::time(nullptr);
        tm lt{};
        localtime_r(&now, &lt);
        char line[512];
        const int len = std::snprintf(line, sizeof line, "%.*s%04d-%02d-%02d %02d:%02d:%02d%s",
                                      static_cast<int>(strnlen(g_result.fid, sizeof g_result.fid)),
                                      g_result.fid, lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday,
                                      lt.tm_hour, lt.tm_min, lt.tm_sec, text);
        const size_t out = len < 0 ? 0 : std::min<size_t>(static_cast<size_t>(len), sizeof line - 1);
        if (::send(fd, line, out, MSG_NOSIGNAL) < 0) {
            const int err = errno;
            if (sock.load() == fd) linkLost(std::strerror(err));
            giveUpLink();
            return nullptr;
        }
    }
    return nullptr;
}

void giveUpLink() {
    const int s = sock.exchange(-1);
    if (s != -1) retireSocket(s);
    connectSockOK.store(1);
    statusLink(false);
    wakeSender();
}

void closeLinkForShutdown() {
    const int s = sock.exchange(-1);
    if (s != -1) retireSocket(s);
    statusLink(false);
    // This is the shutdown: the stop is known by now.
    wakeLinkThreads();
}

void wakeLinkThreads() {
    LinkWake& w = linkWake();
    { std::lock_guard<std::mutex> lock(w.m); }
    w.sender.notify_all();
    w.supervisor.notify_all();
    wakeScheduleWorker();
}

void notifyLinkSender() { wakeSender(); }

bool queueLinkText(const char* text) {
    if (!text || !*text) return false;
    LinkWake& w = linkWake();
    std::lock_guard<std::mutex> lock(w.writers);
    std::atomic_ref<char> head(buffer[0]);
    if (head.load(std::memory_order_acquire) != 0) return false;  // the last text is not taken yet
    const size_t n = strnlen(text, sizeof buffer - 1);
    std::memcpy(buffer + 1, text + 1, n - 1);
    buffer[n] = '\0';
    head.store(text[0], std::memory_order_release);
    wakeSender();
    return true;
}

void detachLinkThread(std::atomic<pthread_t>& h) {
    if (const pthread_t t = h.exchange(0)) ::pthread_detach(t);
}
