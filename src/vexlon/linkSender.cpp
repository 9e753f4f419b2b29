// The link's sender and its outbound slot: texts queued in buffer one at a
// time, each sent as an event line (site id, local time, text, cut to 511
// bytes) on the current connection; the sender sleeps until a text waits or
// the link goes away, and gives the link up when a send fails.
#include "vexlon/link.h"
#include "vexlon/linkInternal.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <sys/socket.h>

#include "function/phoneRegistry.h"
#include "function/runState.h"

// A writer fills buffer[1..] and the terminating zero first and stores the
// first byte last, through std::atomic_ref with release order, writes again
// only once the sender has zeroed the first byte, and calls notifyLinkSender()
// after each text (queueLinkText does all of it).
char buffer[512];

using linkinternal::LinkWake;
using linkinternal::loseLink;
using linkinternal::linkWake;
using linkinternal::wakeSender;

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
            loseLink(fd, std::strerror(err));
            giveUpLink();
            return nullptr;
        }
    }
    return nullptr;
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
