// Service-manager notification: address parsing, the watchdog interval, the
// datagrams themselves and the rate limit of the watchdog ping.
#include "function/sdnotify.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <poll.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// A datagram socket bound the way a service manager binds NOTIFY_SOCKET.
class NotifyListener {
public:
    // Setup errors do not throw; they leave bound_ false, which is why the tests assert bound()
    // before sending. The address comes from sdNotifyParseSocket, the same function the sending
    // side uses, so both ends agree on its bytes and length.
    explicit NotifyListener(bool abstract) {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        // The process id keeps parallel test runs apart and the counter keeps listeners within one
        // run apart. Abstract names need this most, since no private directory separates them.
        const std::string tag = "vexlon-sdnotify-" + std::to_string(getpid()) + "-" +
                                std::to_string(counter_++);
        if (abstract) {
            name_ = "@" + tag;
        } else {
            // mkdtemp replaces the X characters in place, so this has to be a writable array and
            // not a pointer to a literal.
            char dir[] = "/tmp/sdnotifyXXXXXX";
            if (mkdtemp(dir)) dir_ = dir;
            name_ = dir_ + "/notify";
        }
        SdNotifyAddress a = sdNotifyParseSocket(name_.c_str());
        bound_ = fd_ >= 0 && a.valid &&
                 bind(fd_, reinterpret_cast<const sockaddr*>(&a.addr), a.len) == 0;
    }
    // The socket file must go first, because rmdir removes only an empty directory. An abstract
    // name has no file, leaves dir_ empty and disappears with the closed socket.
    ~NotifyListener() {
        if (fd_ >= 0) close(fd_);
        if (!dir_.empty()) {
            unlink((dir_ + "/notify").c_str());
            rmdir(dir_.c_str());
        }
    }
    // A copy would close the same descriptor and remove the same directory a second time.
    NotifyListener(const NotifyListener&) = delete;
    NotifyListener& operator=(const NotifyListener&) = delete;

    bool bound() const { return bound_; }
    const char* name() const { return name_.c_str(); }

    // The next datagram, waiting at most timeoutMs; empty when none came.
    std::string receive(int timeoutMs = 2000) {
        pollfd p{fd_, POLLIN, 0};
        // poll returns 0 on timeout and -1 on error; both come back as an empty string.
        if (poll(&p, 1, timeoutMs) != 1) return {};
        char buf[512];
        // One recv takes exactly one datagram, so two messages are never joined. Anything beyond
        // the buffer would be cut off.
        ssize_t n = recv(fd_, buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    }

private:
    static inline int counter_ = 0;
    int fd_ = -1;
    bool bound_ = false;
    std::string dir_;
    std::string name_;
};

// The limit for both address forms. A path needs room for its terminator, so "/" plus kPathCap - 2
// letters just fits. In an abstract name the "@" turns into the leading zero byte and there is no
// terminator, so kPathCap - 1 letters may follow it.
constexpr size_t kPathCap = sizeof(sockaddr_un::sun_path);

TEST(SdNotifyAddressTest, AcceptsAbsolutePathsAndAbstractNamesOnly) {
    struct Case {
        std::string value;
        bool valid;
        bool abstract;
    };
    const std::vector<Case> cases = {
        {"/run/systemd/notify", true, false},
        {"@vexlon/notify", true, true},
        {"/" + std::string(kPathCap - 2, 'a'), true, false},   // path and terminator fill it
        {"/" + std::string(kPathCap - 1, 'a'), false, false},  // no room for the terminator
        {"@" + std::string(kPathCap - 1, 'b'), true, true},    // zero byte and name fill it
        {"@" + std::string(kPathCap, 'b'), false, true},
        {"", false, false},
        {"@", false, true},
        {"run/notify", false, false},
        {"vsock:2:1234", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        SdNotifyAddress a = sdNotifyParseSocket(c.value.c_str());
        EXPECT_EQ(a.valid, c.valid);
        // For a refused address only the valid flag is checked; the abstract column of such rows
        // is not used.
        if (!c.valid) continue;
        EXPECT_EQ(a.addr.sun_family, AF_UNIX);
        const size_t base = offsetof(sockaddr_un, sun_path);
        if (c.abstract) {
            // The name is not terminated: its length is carried by len alone.
            EXPECT_EQ(a.addr.sun_path[0], '\0');
            // len counts from the start of the structure, so the offset of sun_path and the zero
            // byte come off first. For "@vexlon/notify" 13 characters remain.
            EXPECT_EQ(std::string(a.addr.sun_path + 1, a.len - base - 1), c.value.substr(1));
        } else {
            // The path form counts its terminator: "/run/systemd/notify" has 19 characters, so len
            // is the offset plus 20.
            EXPECT_EQ(a.len, base + c.value.size() + 1);
            EXPECT_STREQ(a.addr.sun_path, c.value.c_str());
        }
    }
    EXPECT_FALSE(sdNotifyParseSocket(nullptr).valid);
}

TEST(SdNotifyWatchdogTest, IntervalIsHalfTheTimeoutForThisProcessOnly) {
    struct Case {
        const char* usec;
        const char* pid;
        long ownPid;
        int64_t interval;
    };
    // Half the timeout, rounded down: 3 gives 1. A value that is not purely digits, or a process
    // id that does not match ownPid, gives 0, which turns the ping off.
    const std::vector<Case> cases = {
        {"60000000", nullptr, 42, 30000000},
        {"1000000", "42", 42, 500000},
        {"3", nullptr, 42, 1},
        {"1", nullptr, 42, 1},             // never 0, which would mean "off"
        {"1000000", "43", 42, 0},          // set up for another process
        {"1000000", "x42", 42, 0},
        {"1000000", "", 42, 0},
        {nullptr, nullptr, 42, 0},
        {"", nullptr, 42, 0},
        {"0", nullptr, 42, 0},
        {"-1000000", nullptr, 42, 0},
        {"+1000000", nullptr, 42, 0},
        {" 1000000", nullptr, 42, 0},
        {"1000000 ", nullptr, 42, 0},
        {"10s", nullptr, 42, 0},
        {"99999999999999999999", nullptr, 42, 0},  // overflow
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.usec ? c.usec : "(unset)") + " pid " +
                     (c.pid ? c.pid : "(unset)"));
        EXPECT_EQ(sdWatchdogInterval(c.usec, c.pid, c.ownPid), c.interval);
    }
}

TEST(SdNotifySendTest, OneDatagramPerMessageToPathAndAbstractSockets) {
    for (bool abstract : {false, true}) {
        SCOPED_TRACE(abstract ? "abstract" : "path");
        NotifyListener listener(abstract);
        ASSERT_TRUE(listener.bound());
        SdNotifyAddress a = sdNotifyParseSocket(listener.name());
        // Both messages are queued before the first is read, so the test shows that datagram
        // boundaries hold and that a line end inside a message does not split it.
        EXPECT_EQ(sdNotifySend(a, "READY=1"), 0);
        EXPECT_EQ(sdNotifySend(a, "STATUS=two\nlines"), 0);
        EXPECT_EQ(listener.receive(), "READY=1");
        EXPECT_EQ(listener.receive(), "STATUS=two\nlines");
        EXPECT_EQ(sdNotifySend(a, ""), -1);
        EXPECT_EQ(sdNotifySend(a, nullptr), -1);
        // The refused empty and null messages must not have put a datagram on the socket. The wait
        // is short because it runs to its full length when the code is right.
        EXPECT_EQ(listener.receive(100), "");
    }
}

TEST(SdNotifySendTest, FailsWithoutAListener) {
    // This address is well formed, so the failure comes from sending; the relative one below is
    // already refused by the parser.
    EXPECT_EQ(sdNotifySend(sdNotifyParseSocket("/nonexistent-dir/notify"), "READY=1"), -1);
    EXPECT_EQ(sdNotifySend(sdNotifyParseSocket("relative"), "READY=1"), -1);
    // Without a socket name the notifier is off as a whole: the interval is 0 even though a usable
    // timeout is passed.
    SdNotifier off(nullptr, "1000000", nullptr, getpid());
    EXPECT_FALSE(off.enabled());
    EXPECT_EQ(off.pingInterval(), 0);
    EXPECT_EQ(off.notify("READY=1"), -1);
    EXPECT_FALSE(off.watchdogPing(0));
}

TEST(SdNotifierTest, WatchdogPingIsRateLimitedToHalfTheTimeout) {
    NotifyListener listener(true);
    ASSERT_TRUE(listener.bound());
    SdNotifier n(listener.name(), "1000000", nullptr, getpid());
    ASSERT_TRUE(n.enabled());
    ASSERT_EQ(n.pingInterval(), 500000);

    // Times in microseconds of a monotonic clock; the first ping goes out at once.
    const std::vector<std::pair<int64_t, bool>> pings = {
        {1000, true}, {1001, false}, {500999, false}, {501000, true},
        {700000, false}, {5000000, true}, {5000000, false},
    };
    // The interval runs from the last ping sent, not from the last attempt: after 1000 the next
    // may go at 1000 + 500000 = 501000, so 500999 is refused. Repeating 5000000 is refused because
    // no time has passed.
    for (auto [now, sent] : pings) {
        SCOPED_TRACE(now);
        EXPECT_EQ(n.watchdogPing(now), sent);
        // Reading after each step empties the socket, so a datagram seen here belongs to this step
        // and not to an earlier one.
        EXPECT_EQ(listener.receive(sent ? 2000 : 20), sent ? "WATCHDOG=1" : "");
    }
    // Ordinary notifications are not held back by the ping's rate limit.
    EXPECT_EQ(n.notify("STOPPING=1"), 0);
    EXPECT_EQ(listener.receive(), "STOPPING=1");
}

TEST(SdNotifierTest, NoWatchdogWithoutTimeoutButNotificationsStillGo) {
    NotifyListener listener(false);
    ASSERT_TRUE(listener.bound());
    SdNotifier n(listener.name(), nullptr, nullptr, getpid());
    EXPECT_TRUE(n.enabled());
    EXPECT_FALSE(n.watchdogPing(0));
    EXPECT_FALSE(n.watchdogPing(100000000));
    EXPECT_EQ(listener.receive(50), "");
    EXPECT_EQ(n.notify("READY=1"), 0);
    EXPECT_EQ(listener.receive(), "READY=1");
}

TEST(SdNotifierTest, ConcurrentPingsSendOnePerInterval) {
    NotifyListener listener(true);
    ASSERT_TRUE(listener.bound());
    // The interval is 5000000 while the threads only pass times from 0 to 99, so the 800 calls
    // fall within one interval and a single ping may win, whichever thread sends it.
    SdNotifier n(listener.name(), "10000000", nullptr, getpid());
    std::atomic<int> sent{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int64_t now = 0; now < 100; ++now)
                if (n.watchdogPing(now)) sent.fetch_add(1);
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(sent.load(), 1);
    EXPECT_EQ(listener.receive(), "WATCHDOG=1");
    EXPECT_EQ(listener.receive(50), "");
}

}  // namespace
