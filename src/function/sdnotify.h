// Service-manager notification: one datagram per message to $NOTIFY_SOCKET.
// With NOTIFY_SOCKET unset every call does nothing; with WATCHDOG_USEC unset
// sdWatchdogPing does nothing. The environment is read once, at first use.
#pragma once
#include <atomic>
#include <cstdint>
#include <sys/socket.h>
#include <sys/un.h>

void sdNotify(const char* message);  // one or more "NAME=VALUE" lines
void sdNotifyReady();                // READY=1, once start-up is done
void sdNotifyStopping();             // STOPPING=1, at the start of the shutdown
// A "STATUS=..." message; none goes out once STOPPING=1 has been sent, so the
// service manager hears nothing after the stop began.
void sdNotifyStatus(const char* message);
void sdWatchdogPing();               // WATCHDOG=1 at most every WATCHDOG_USEC/2; call on every pass

// A socket address parsed from a NOTIFY_SOCKET value: an absolute path, or
// "@name" for the abstract namespace. valid is false for anything else.
struct SdNotifyAddress {
    sockaddr_un addr;
    socklen_t len;
    bool valid;
};
SdNotifyAddress sdNotifyParseSocket(const char* value);

// The ping interval in microseconds (half of WATCHDOG_USEC) when the watchdog is
// meant for this process: watchdogUsec a positive decimal number and watchdogPid
// unset or equal to ownPid. 0 otherwise.
int64_t sdWatchdogInterval(const char* watchdogUsec, const char* watchdogPid, long ownPid);

// Sends message as one datagram to address; 0 when sent, -1 otherwise.
int sdNotifySend(const SdNotifyAddress& address, const char* message);

// The notifier behind the functions above, built from the three variables.
class SdNotifier {
public:
    SdNotifier(const char* notifySocket, const char* watchdogUsec, const char* watchdogPid,
               long ownPid);
    bool enabled() const { return address_.valid; }
    int64_t pingInterval() const { return pingInterval_; }
    // 0 when sent, -1 when not (disabled, or the send failed).
    int notify(const char* message) const;
    // Sends WATCHDOG=1 unless one was sent less than pingInterval() before
    // nowMicros (a monotonic time); true when a ping went out. Thread-safe.
    bool watchdogPing(int64_t nowMicros);

private:
    SdNotifyAddress address_;
    int64_t pingInterval_;
    static constexpr int64_t kNever = INT64_MIN;
    std::atomic<int64_t> lastPing_;
};
