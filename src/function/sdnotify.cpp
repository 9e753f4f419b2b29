// Service-manager notification without libsystemd: each message is one
// datagram on a fresh AF_UNIX socket, sent to the address in NOTIFY_SOCKET.
#include "function/sdnotify.h"

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unistd.h>

#include "function/handles.h"

namespace {

// A whole positive decimal number; -1 for anything else or an overflow.
int64_t parsePositive(const char* text) {
    if (!text || *text < '0' || *text > '9') return -1;
    errno = 0;
    char* end = nullptr;
    long long value = std::strtoll(text, &end, 10);
    if (errno != 0 || *end != '\0' || value <= 0) return -1;
    return value;
}

int64_t monotonicMicros() {
    using namespace std::chrono;
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

// Read once, at first use; the initialisation of a local static is thread-safe.
SdNotifier& processNotifier() {
    static SdNotifier notifier(std::getenv("NOTIFY_SOCKET"), std::getenv("WATCHDOG_USEC"),
                               std::getenv("WATCHDOG_PID"), static_cast<long>(getpid()));
    return notifier;
}

}  // namespace

SdNotifyAddress sdNotifyParseSocket(const char* value) {
    SdNotifyAddress out{};
    out.addr.sun_family = AF_UNIX;
    if (!value) return out;
    const size_t n = std::strlen(value);
    const size_t cap = sizeof(out.addr.sun_path);
    if (value[0] == '/') {
        if (n >= cap) return out;  // the path and its terminator must fit
        std::memcpy(out.addr.sun_path, value, n + 1);
        out.len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + n + 1);
        out.valid = true;
    } else if (value[0] == '@') {
        // Abstract namespace: a leading zero byte, then the name without a terminator.
        if (n < 2 || n > cap) return out;
        out.addr.sun_path[0] = '\0';
        std::memcpy(out.addr.sun_path + 1, value + 1, n - 1);
        out.len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + n);
        out.valid = true;
    }
    return out;
}

int64_t sdWatchdogInterval(const char* watchdogUsec, const char* watchdogPid, long ownPid) {
    const int64_t usec = parsePositive(watchdogUsec);
    if (usec <= 0) return 0;
    // A watchdog set up for another process (one that started us) is not ours.
    if (watchdogPid && parsePositive(watchdogPid) != ownPid) return 0;
    return usec / 2 > 0 ? usec / 2 : 1;
}

int sdNotifySend(const SdNotifyAddress& address, const char* message) {
    if (!address.valid || !message || !*message) return -1;
    const unique_fd s(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!s) return -1;
    const ssize_t sent = sendto(s.get(), message, std::strlen(message), MSG_NOSIGNAL,
                                reinterpret_cast<const sockaddr*>(&address.addr), address.len);
    return sent < 0 ? -1 : 0;
}

SdNotifier::SdNotifier(const char* notifySocket, const char* watchdogUsec,
                       const char* watchdogPid, long ownPid)
    : address_(sdNotifyParseSocket(notifySocket)),
      pingInterval_(address_.valid ? sdWatchdogInterval(watchdogUsec, watchdogPid, ownPid) : 0),
      lastPing_(kNever) {}

int SdNotifier::notify(const char* message) const {
    if (!address_.valid) return -1;
    return sdNotifySend(address_, message);
}

bool SdNotifier::watchdogPing(int64_t nowMicros) {
    if (pingInterval_ <= 0) return false;
    int64_t last = lastPing_.load(std::memory_order_relaxed);
    if (last != kNever && nowMicros - last < pingInterval_) return false;
    // One caller takes the slot; a concurrent caller sees the new time and skips.
    if (!lastPing_.compare_exchange_strong(last, nowMicros, std::memory_order_relaxed))
        return false;
    // A lost ping is made up by the next one; nothing else depends on it.
    (void)notify("WATCHDOG=1");
    return true;
}

void sdNotify(const char* message) {
    // The service manager may be gone or busy: a lost notification changes nothing here.
    (void)processNotifier().notify(message);
}

void sdNotifyReady() { sdNotify("READY=1"); }

namespace {

// Orders STATUS= messages against STOPPING=1.
struct StopOrder {
    std::mutex m;
    bool stopping = false;
};

StopOrder& stopOrder() {
    static StopOrder* o = new StopOrder;  // never destroyed: a status write may run at exit
    return *o;
}

}  // namespace

void sdNotifyStopping() {
    StopOrder& o = stopOrder();
    std::lock_guard<std::mutex> lock(o.m);
    o.stopping = true;
    sdNotify("STOPPING=1");
}

void sdNotifyStatus(const char* message) {
    StopOrder& o = stopOrder();
    std::lock_guard<std::mutex> lock(o.m);
    if (!o.stopping) sdNotify(message);
}

void sdWatchdogPing() {
    SdNotifier& n = processNotifier();
    if (n.pingInterval() <= 0) return;
    n.watchdogPing(monotonicMicros());
}
