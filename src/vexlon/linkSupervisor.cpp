// The link's supervisor: the thread that takes [SERVER] ip and port, connects
// and, while the link is down, waits for the old receiver and sender, closes
// their retired number (see vexlon/link.cpp) and connects again at the retry
// time; after each connect it starts a receiver and a sender and sends the
// greeting with the site id. It also owns the handles of those two threads.
#include "vexlon/link.h"
#include "vexlon/linkInternal.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include "function/threads.h"
#include "function/phoneRegistry.h"
#include "function/config.h"
#include "function/runState.h"
#include "function/status.h"

std::atomic<pthread_t> rx{0};
std::atomic<pthread_t> tx{0};

using linkinternal::LinkWake;
using linkinternal::linkWake;
using linkinternal::openLink;
using linkinternal::retired;

namespace {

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

bool startLinkThread(std::atomic<pthread_t>& h, void* (*body)(void*)) {
    pthread_t t;
    if (startThread(t, body, nullptr) != 0) return false;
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
        // The attempt told the link up; the shutdown's word may have come first.
        statusLink(false);
        connectSockOK.store(1);
        return;
    }
    if (!startLinkThread(rx, recv_thread)) {
        giveUpLink();
        return;
    }
    run.rxStarted = true;
    if (!startLinkThread(tx, send_thread)) {
        giveUpLink();
        return;
    }
    run.txStarted = true;
    const size_t n = strnlen(g_result.fid, sizeof g_result.fid);
    if (n > 0) ::send(fd, g_result.fid, n, MSG_NOSIGNAL);
}

}  // namespace

void* connecTry(void*) {
    copyServerSettings();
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

void detachLinkThread(std::atomic<pthread_t>& h) {
    if (const pthread_t t = h.exchange(0)) ::pthread_detach(t);
}
