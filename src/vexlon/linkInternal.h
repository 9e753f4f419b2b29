// Server link: what the shutdown and the tests need beyond link.h, and the
// names the link's own files share (namespace linkinternal).
#pragma once
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <pthread.h>
#include <string>

// Takes the handle out of h in one exchange (leaving 0) and detaches that
// thread. A handle is taken once, by this or by the supervisor's reaping, so
// each sender and receiver thread is joined or detached exactly once.
void detachLinkThread(std::atomic<pthread_t>& h);

namespace linkinternal {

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
LinkWake& linkWake();

// Takes the lock between the change the waiters test and the notify, so that
// a waiter that has just found nothing to do cannot miss it.
void wakeSender();

// Last given-up number, placeholder still in it; -1 when none. The supervisor
// closes it once it has joined both threads of that connection (see
// vexlon/link.cpp).
extern std::atomic<int> retired;

// "link to <address>:<port> <what>: <reason>" on standard error and as the
// live status's last error.
void tellLink(const char* what, const std::string& reason);

// A link that was up is gone; reason says how. Not told during a stop.
void linkLost(const std::string& reason);

// The connection on fd is lost: when fd is still the link's, takes it from
// the link, tells why and retires the socket. The receiver and the sender may
// both see one loss; only the first tells it. giveUpLink does the rest.
void loseLink(int fd, const std::string& reason);

// connectSock's work; returns the connected descriptor (also stored in sock)
// or -1. The descriptor is published only once connected, so that a shutdown
// during the attempt never closes a socket this function still waits on.
int openLink(int timeoutSeconds);

}  // namespace linkinternal
