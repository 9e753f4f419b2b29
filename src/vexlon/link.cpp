// The standing TCP link to the server: the state its threads share (the
// socket, the link flag, the wake-ups of the sender and the supervisor), and
// giving the link up, whether lost or at the shutdown. The attempt to connect
// is in linkConnect.cpp, the supervisor that connects and reconnects in
// linkSupervisor.cpp, the receiver that turns a poke into a schedule check in
// linkReceiver.cpp and the sender of event lines in linkSender.cpp.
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

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "function/console.h"
#include "serverDB/scheduleRunner.h"
#include "function/runState.h"
#include "function/status.h"

char serverIP[25] = "127.0.0.1";  // replaced by [SERVER] ip when the supervisor starts
int serverPort = 7891;
std::atomic<int> sock{-1};
std::atomic<int> connectSockOK{1};

namespace linkinternal {

LinkWake& linkWake() {
    static LinkWake* w = new LinkWake;
    return *w;
}

void wakeSender() {
    LinkWake& w = linkWake();
    { std::lock_guard<std::mutex> lock(w.m); }
    w.sender.notify_all();
}

std::atomic<int> retired{-1};

void tellLink(const char* what, const std::string& reason) {
    fprintfAt(stderr, LOG_WARNING, "link to %s:%d %s: %s\n", serverIP, serverPort, what, reason.c_str());
    statusError("link to " + std::string(serverIP) + ":" + std::to_string(serverPort) + " " + what + ": " + reason);
}

void linkLost(const std::string& reason) {
    if (stop_flag.load() != 0) return;
    tellLink("lost", reason);
}

}  // namespace linkinternal

using linkinternal::LinkWake;
using linkinternal::linkWake;
using linkinternal::retired;
using linkinternal::wakeSender;

namespace {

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

}  // namespace

void linkinternal::loseLink(int fd, const std::string& reason) {
    int expected = fd;
    if (!sock.compare_exchange_strong(expected, -1)) return;
    linkLost(reason);
    retireSocket(fd);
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
