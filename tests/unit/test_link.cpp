// The server link over real loopback sockets: connecting, the event line,
// the receiver's zero-byte rule, giving the link up, the sender and the
// supervisor sleeping until there is work, and pokes folded into schedule
// checks that never overlap.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fstream>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "serverDB/registry.h"
#include "serverDB/scheduleRunner.h"
#include "serverDB/seam.h"
#include "function/config.h"
#include "vexlon/controller.h"
#include "vexlon/link.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kSlow = 5;  // sanitizer builds run several times slower
#else
constexpr int kSlow = 1;
#endif

// Thread ids of this process.
std::set<int> taskIds() {
    std::set<int> ids;
    if (DIR* d = opendir("/proc/self/task")) {
        while (const dirent* e = readdir(d))
            if (e->d_name[0] != '.') ids.insert(std::atoi(e->d_name));
        closedir(d);
    }
    return ids;
}

// Voluntary plus involuntary context switches of thread tid: how often it ran.
long switchesOf(int tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/status");
    long total = 0;
    std::string key;
    long value = 0;
    while (in >> key) {
        if (key == "voluntary_ctxt_switches:" || key == "nonvoluntary_ctxt_switches:") {
            in >> value;
            total += value;
        }
    }
    return total;
}

// Joins t within the limit; false (and the thread left running) otherwise.
bool joinWithin(pthread_t t, std::chrono::milliseconds limit) {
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
std::string readFor(int fd, size_t want, std::chrono::milliseconds quiet) {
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
bool seesEnd(int fd) {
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

struct EventCase {
    const char* fid;
    size_t textLength;  // of the waiting text, filled with 'x'
    size_t lineLength;  // bytes the server must receive
};

TEST_F(LinkPair, SenderFormsTheEventLineCutTo511) {
    const EventCase cases[] = {
        {"0001", 4, 4 + 19 + 4},
        {"0001", 488, 511},   // exactly fits
        {"0001", 489, 511},   // one over: cut
        {"0001", 511, 511},   // the fullest buffer
        {"", 511, 511},
        {"", 0, 0},           // empty slot: nothing is sent
    };
    const std::regex stamp(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})");
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("fid=\"") + c.fid + "\" text=" + std::to_string(c.textLength));
        std::snprintf(g_result.fid, sizeof g_result.fid, "%s", c.fid);
        std::memset(buffer, 0, sizeof buffer);
        std::memset(buffer, 'x', c.textLength);
        connectSockOK.store(0);
        sock.store(ours);

        const pthread_t t = start(send_thread);
        const std::string got = readFor(peer, c.lineLength + 1, 300ms);
        EXPECT_EQ(got.size(), c.lineLength);
        if (c.lineLength > 0) {
            const size_t f = std::strlen(c.fid);
            EXPECT_EQ(got.substr(0, f), c.fid);
            EXPECT_TRUE(std::regex_match(got.substr(f, 19), stamp)) << got.substr(f, 19);
            EXPECT_EQ(got.substr(f + 19), std::string(c.lineLength - f - 19, 'x'));
        }
        EXPECT_EQ(buffer[0], 0) << "the slot is emptied when the text is taken";

        // Marking the link down and waking the sender ends it.
        connectSockOK.store(1);
        notifyLinkSender();
        EXPECT_TRUE(joinWithin(t, 1000ms));
    }
}

TEST_F(LinkPair, FailedSendGivesTheLinkUp) {
    std::snprintf(g_result.fid, sizeof g_result.fid, "%s", "0001");
    close(peer);  // the server end is gone: the send fails with EPIPE, no signal
    peer = -1;
    std::strcpy(buffer, "EVENT");
    const pthread_t t = start(send_thread);
    EXPECT_TRUE(joinWithin(t, 2000ms));
    EXPECT_EQ(sock.load(), -1);
    EXPECT_EQ(connectSockOK.load(), 1);
}

TEST_F(LinkPair, ReceiverIgnoresZeroChunksAndEndsOnServerClose) {
    chkSchTime.store(12345);
    const pthread_t t = start(recv_thread);
    ASSERT_EQ(send(peer, "\0\x01\x02", 3, MSG_NOSIGNAL), 3);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(chkSchTime.load(), 12345) << "a chunk starting with a zero byte asks for no check";
    EXPECT_EQ(sock.load(), ours) << "and does not end the link";
    EXPECT_EQ(connectSockOK.load(), 0);

    shutdown(peer, SHUT_RDWR);  // the server closes the connection
    EXPECT_TRUE(joinWithin(t, 2000ms));
    EXPECT_EQ(sock.load(), -1);
    EXPECT_EQ(connectSockOK.load(), 1);
}

TEST_F(LinkPair, ShutdownWakesTheReceiverAndRetiresTheNumber) {
    const pthread_t t = start(recv_thread);
    std::this_thread::sleep_for(100ms);  // the receiver is waiting in recv
    closeLinkForShutdown();
    EXPECT_EQ(sock.load(), -1);
    EXPECT_TRUE(joinWithin(t, 2000ms)) << "the shutdown must end a waiting receive";
    EXPECT_EQ(connectSockOK.load(), 1) << "the receiver gives the link up as it leaves";

    EXPECT_TRUE(seesEnd(peer)) << "the server sees the end of the connection";
    // The number stays taken, but no longer by the socket: a thread still
    // holding it gets errors and never reaches a descriptor opened later.
    EXPECT_NE(fcntl(ours, F_GETFD), -1);
    int err = 0;
    socklen_t len = sizeof err;
    EXPECT_EQ(getsockopt(ours, SOL_SOCKET, SO_ERROR, &err, &len), -1);
    EXPECT_EQ(errno, ENOTSOCK);
    char c;
    EXPECT_EQ(recv(ours, &c, 1, MSG_DONTWAIT), -1);
}

TEST_F(LinkPair, GiveUpTakesTheSocketOnce) {
    giveUpLink();
    EXPECT_EQ(sock.load(), -1);
    EXPECT_EQ(connectSockOK.load(), 1);
    giveUpLink();  // nothing left to close: no effect on the number
    closeLinkForShutdown();
    EXPECT_NE(fcntl(ours, F_GETFD), -1);
    EXPECT_TRUE(seesEnd(peer));
}

// A socket pair of its own per case, for cases that give the link up (which
// leaves a placeholder on our number until it is closed here).
struct OwnPair {
    OwnPair() {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        ours = sv[0];
        peer = sv[1];
    }
    ~OwnPair() {
        close(ours);
        close(peer);
    }
    int ours = -1;
    int peer = -1;
};

TEST_F(LinkPair, SenderSleepsUntilATextIsQueuedThenSendsItAtOnce) {
    std::snprintf(g_result.fid, sizeof g_result.fid, "%s", "0001");
    // Without a sender the slot takes one text and refuses the next.
    EXPECT_FALSE(queueLinkText(""));
    EXPECT_TRUE(queueLinkText("FIRST"));
    EXPECT_FALSE(queueLinkText("SECOND")) << "the slot still holds FIRST";
    EXPECT_STREQ(buffer, "FIRST");

    const std::set<int> before = taskIds();
    const pthread_t t = start(send_thread);
    EXPECT_EQ(readFor(peer, 4 + 19 + 5, 1000ms).substr(23), "FIRST");
    std::set<int> added;
    for (int id : taskIds())
        if (!before.count(id)) added.insert(id);
    ASSERT_EQ(added.size(), 1u) << "the sender's thread id";
    const int tid = *added.begin();

    // Idle, the sender does not wake: a 10 ms poll would run about 50 times.
    std::this_thread::sleep_for(100ms);
    const long idleFrom = switchesOf(tid);
    std::this_thread::sleep_for(500ms);
    EXPECT_LE(switchesOf(tid) - idleFrom, 2) << "the idle sender woke up";
    EXPECT_EQ(readFor(peer, 1, 50ms), "");

    // A queued text goes out as soon as it is queued.
    for (const char* text : {"EVENT", "X"}) {
        SCOPED_TRACE(text);
        const auto t0 = Clock::now();
        ASSERT_TRUE(queueLinkText(text));
        const std::string got = readFor(peer, 23 + std::strlen(text), 1000ms);
        const auto took = Clock::now() - t0;
        EXPECT_EQ(got.substr(0, 4), "0001");
        EXPECT_EQ(got.substr(23), text);
        EXPECT_LT(took, 100ms * kSlow);
    }
    giveUpLink();
    EXPECT_TRUE(joinWithin(t, 1000ms));
}

struct EndCase {
    const char* name;
    void (*end)();
};

TEST(LinkSender, EndsWithinTenMillisecondsOfTheLinkGoingAway) {
    // The bound is the sender's 10 ms; sanitizer builds get 50 ms.
    const auto bound = kSlow > 1 ? 50ms : 10ms;
    const EndCase cases[] = {
        {"given up", [] { giveUpLink(); }},
        {"shutdown", [] { closeLinkForShutdown(); }},
        {"stop", [] {
             stop_flag.store(1);
             wakeLinkThreads();
         }},
    };
    std::memset(buffer, 0, sizeof buffer);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OwnPair pair;
        stop_flag.store(0);
        sock.store(pair.ours);
        connectSockOK.store(0);
        pthread_t t{};
        ASSERT_EQ(pthread_create(&t, nullptr, send_thread, nullptr), 0);
        std::this_thread::sleep_for(50ms);  // asleep, with nothing to send

        const auto t0 = Clock::now();
        c.end();
        const bool ended = joinWithin(t, 2000ms);
        const auto took = Clock::now() - t0;
        EXPECT_TRUE(ended);
        EXPECT_LE(took, bound) << std::chrono::duration<double, std::milli>(took).count() << " ms";
        sock.store(-1);
    }
    stop_flag.store(0);
    connectSockOK.store(1);
}

// The schedule check's effects replaced by a recorder of when each check's
// request ran, on which thread; the request takes `hold` or, with `gate`,
// waits until the gate opens.
class CheckRecorder {
public:
    struct Check {
        Clock::time_point start, end;
        std::thread::id thread;
    };
    ServerEffects effects() {
        ServerEffects e;
        e.setDoorLines = [](int) {};
        e.relayOn = [] { return 0; };
        e.startBlink = [] {};
        e.runLampGap = [] {};
        e.broadcast = [](const char*) {};
        e.sendDoorStatus = [](int) { return 0; };
        e.updateRunTime = [] {};
        e.request = [this](const char*, int) {
            const auto start = Clock::now();
            {
                std::unique_lock<std::mutex> lock(m_);
                ++entered_;
                cv_.notify_all();
                if (gated_) cv_.wait_for(lock, 10s, [this] { return !gated_; });
            }
            std::this_thread::sleep_for(hold);
            std::lock_guard<std::mutex> lock(m_);
            checks_.push_back({start, Clock::now(), std::this_thread::get_id()});
            return 0;
        };
        return e;
    }
    void closeGate() {
        std::lock_guard<std::mutex> lock(m_);
        gated_ = true;
    }
    void openGate() {
        std::lock_guard<std::mutex> lock(m_);
        gated_ = false;
        cv_.notify_all();
    }
    bool waitEntered(int n) {
        std::unique_lock<std::mutex> lock(m_);
        return cv_.wait_for(lock, 5s * kSlow, [&] { return entered_ >= n; });
    }
    std::vector<Check> checks() {
        std::lock_guard<std::mutex> lock(m_);
        auto c = checks_;
        std::sort(c.begin(), c.end(), [](const Check& a, const Check& b) { return a.start < b.start; });
        return c;
    }
    std::chrono::milliseconds hold{0};

private:
    std::mutex m_;
    std::condition_variable cv_;
    int entered_ = 0;
    bool gated_ = false;
    std::vector<Check> checks_;
};

// Waits (bounded) until no check runs and no poke waits for one.
bool runnerSettles() {
    for (int i = 0; i < 500 * kSlow; ++i) {
        if (!scheduleCheckBusy()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

TEST(PokeChecks, FoldWhileACheckRunsAndNeverOverlapTheMainLoopsChecks) {
    stop_flag.store(0);
    CheckRecorder rec;
    rec.hold = 20ms;
    ScopedServerEffects scoped(rec.effects());
    chkSchTime.store(0);

    // Pokes every millisecond for 400 ms, while the main loop runs five
    // checks of its own.
    std::vector<Clock::time_point> pokes;
    std::thread poker([&] {
        const auto until = Clock::now() + 400ms;
        while (Clock::now() < until) {
            pokes.push_back(Clock::now());
            requestScheduleCheck();
            std::this_thread::sleep_for(1ms);
        }
    });
    struct Call {
        Clock::time_point enter, leave;
    };
    std::vector<Call> mainCalls;
    for (int i = 0; i < 5; ++i) {
        std::this_thread::sleep_for(50ms);
        const auto enter = Clock::now();
        runScheduleCheck();
        mainCalls.push_back({enter, Clock::now()});
    }
    poker.join();
    ASSERT_TRUE(runnerSettles());

    const auto checks = rec.checks();
    for (size_t i = 1; i < checks.size(); ++i)
        EXPECT_LE(checks[i - 1].end, checks[i].start) << "checks " << i - 1 << " and " << i << " overlap";

    // Each main-loop call ran exactly one check itself, inside the call.
    std::vector<Call> ownChecks;
    for (const auto& c : checks)
        if (c.thread == std::this_thread::get_id()) ownChecks.push_back({c.start, c.end});
    ASSERT_EQ(ownChecks.size(), mainCalls.size());
    for (size_t i = 0; i < ownChecks.size(); ++i) {
        EXPECT_GE(ownChecks[i].enter, mainCalls[i].enter);
        EXPECT_LE(ownChecks[i].leave, mainCalls[i].leave);
    }

    // Hundreds of pokes fold into about one check per check time, and every
    // poke is followed by a check that starts after it.
    const size_t pokeChecks = checks.size() - ownChecks.size();
    ASSERT_GE(pokes.size(), 50u);
    EXPECT_GE(pokeChecks, 1u);
    EXPECT_LT(pokeChecks, pokes.size() / 4);
    for (const auto& p : pokes)
        EXPECT_TRUE(std::any_of(checks.begin(), checks.end(), [&](const auto& c) { return c.start >= p; }));
    EXPECT_GT(chkSchTime.load(), 0) << "a poke's check restarts the schedule timer";
}

TEST_F(LinkPair, ReceiverGoesOnReadingWhileAPokesCheckRuns) {
    CheckRecorder rec;
    rec.closeGate();
    ScopedServerEffects scoped(rec.effects());
    const pthread_t t = start(recv_thread);

    ASSERT_EQ(send(peer, "\x01", 1, MSG_NOSIGNAL), 1);
    ASSERT_TRUE(rec.waitEntered(1)) << "the poke's check did not start";

    // While that check hangs, the receiver takes in 64 KiB more and sees the
    // server close the connection.
    const std::string flood(64 * 1024, 'P');
    ASSERT_EQ(send(peer, flood.data(), flood.size(), MSG_NOSIGNAL), static_cast<ssize_t>(flood.size()));
    shutdown(peer, SHUT_WR);
    EXPECT_TRUE(joinWithin(t, 5000ms * kSlow)) << "the receiver is stuck behind the check";
    EXPECT_EQ(sock.load(), -1);
    EXPECT_EQ(connectSockOK.load(), 1);
    EXPECT_TRUE(rec.checks().empty()) << "the first check is still held";

    // Everything that came during the check is answered by one more check.
    rec.openGate();
    ASSERT_TRUE(runnerSettles());
    EXPECT_EQ(rec.checks().size(), 2u);
}

TEST(LinkSupervisor, RetakesALostLinkAtItsRetryTimeAndStopsAtOnce) {
    const DeviceConfig savedConfig = config;
    const NotiRegistry savedRegistry = g_result;
    g_result.fid[0] = '\0';
    config.connectRetryTime = 1;

    const int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(l, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(l, 4), 0);
    socklen_t alen = sizeof a;
    getsockname(l, reinterpret_cast<sockaddr*>(&a), &alen);
    std::snprintf(config.serverIp, sizeof config.serverIp, "%s", "127.0.0.1");
    config.serverPort = ntohs(a.sin_port);

    stop_flag.store(0);
    sock.store(-1);
    connectSockOK.store(1);
    testing::internal::CaptureStdout();
    pthread_t sup{};
    ASSERT_EQ(pthread_create(&sup, nullptr, connecTry, nullptr), 0);

    // The server drops each connection at once; the supervisor takes the
    // lost link up again at its next retry time, not sooner.
    std::vector<Clock::time_point> accepted;
    for (int i = 0; i < 3; ++i) {
        pollfd p{l, POLLIN, 0};
        if (poll(&p, 1, 5000 * kSlow) <= 0) break;
        const int c = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) break;
        accepted.push_back(Clock::now());
        close(c);
    }
    EXPECT_EQ(accepted.size(), 3u);
    for (size_t i = 1; i < accepted.size(); ++i) {
        const auto gap = accepted[i] - accepted[i - 1];
        EXPECT_GE(gap, 950ms) << "reconnected before the retry time";
        EXPECT_LE(gap, 1000ms + 500ms * kSlow);
    }

    // Midway through a pause, a stop ends the supervisor at once.
    std::this_thread::sleep_for(300ms);
    const auto t0 = Clock::now();
    stop_flag.store(1);
    wakeLinkThreads();
    const bool ended = joinWithin(sup, 2000ms);
    const auto took = Clock::now() - t0;
    std::fflush(stdout);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(ended);
    EXPECT_LT(took, 30ms * kSlow) << std::chrono::duration<double, std::milli>(took).count() << " ms";
    EXPECT_NE(out.find("Connected to Server!"), std::string::npos) << out;

    close(l);
    stop_flag.store(0);
    config = savedConfig;
    g_result = savedRegistry;
}

// connectSock against loopback listeners.
class Connect : public ::testing::Test {
protected:
    void SetUp() override {
        stop_flag.store(0);
        sock.store(-1);
    }
    void TearDown() override {
        const int s = sock.exchange(-1);
        if (s != -1) close(s);
        for (int fd : keep) close(fd);
    }
    // A socket bound to 127.0.0.1 on an OS-chosen port; listening if backlog >= 0.
    int bound(int backlog) {
        const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        EXPECT_GE(s, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        if (backlog >= 0) {
            EXPECT_EQ(listen(s, backlog), 0);
        }
        socklen_t len = sizeof a;
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
        keep.push_back(s);
        std::snprintf(serverIP, sizeof serverIP, "%s", "127.0.0.1");
        serverPort = ntohs(a.sin_port);
        return s;
    }
    static std::string captured() {
        std::fflush(stdout);
        return testing::internal::GetCapturedStdout();
    }
    std::vector<int> keep;
};

int sockInt(int fd, int level, int name) {
    int v = -1;
    socklen_t len = sizeof v;
    getsockopt(fd, level, name, &v, &len);
    return v;
}

TEST_F(Connect, ConnectedSocketIsBlockingWithKeepalive) {
    bound(4);
    testing::internal::CaptureStdout();
    EXPECT_EQ(connectSock(10), 0);
    EXPECT_EQ(captured(), "Connected to Server!\n");
    const int s = sock.load();
    ASSERT_GE(s, 0);
    EXPECT_EQ(fcntl(s, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(fcntl(s, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(sockInt(s, SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(sockInt(s, IPPROTO_TCP, TCP_KEEPIDLE), 60);
    EXPECT_EQ(sockInt(s, IPPROTO_TCP, TCP_KEEPINTVL), 10);
    EXPECT_EQ(sockInt(s, IPPROTO_TCP, TCP_KEEPCNT), 6);
}

TEST_F(Connect, RefusedFailsWithTheImmediateLineOrNone) {
    bound(-1);  // bound, not listening: refused
    testing::internal::CaptureStdout();
    EXPECT_EQ(connectSock(10), 1);
    const std::string out = captured();
    EXPECT_TRUE(out.empty() || out == "Connection failed immediately\n") << out;
    EXPECT_EQ(sock.load(), -1);
}

TEST_F(Connect, SilentServerTimesOut) {
    const int l = bound(0);
    // Fill the accept queue so that the next SYN goes unanswered.
    for (int i = 0; i < 2; ++i) {
        const int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        socklen_t len = sizeof a;
        getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
        connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
        keep.push_back(c);
    }
    std::this_thread::sleep_for(100ms);
    testing::internal::CaptureStdout();
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(connectSock(1), 1);
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(captured(), "Connection timeout (1 seconds)\n");
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 5s);
    EXPECT_EQ(sock.load(), -1);
}

TEST_F(Connect, BadAddressFailsEveryTimeAndIsReportedOnce) {
    const char* bad[] = {"", "localhost", "256.1.1.1", "1.2.3", "::1", "127.0.0.1 "};
    bound(4);  // a live listener on serverPort: only the address is wrong
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    for (const char* ip : bad) {
        std::snprintf(serverIP, sizeof serverIP, "%s", ip);
        EXPECT_EQ(connectSock(1), 1) << ip;
        EXPECT_EQ(sock.load(), -1) << ip;
    }
    EXPECT_EQ(captured(), "");
    std::fflush(stderr);
    const std::string err = testing::internal::GetCapturedStderr();
    size_t count = 0;
    for (size_t at = err.find("Invalid server address"); at != std::string::npos;
         at = err.find("Invalid server address", at + 1))
        ++count;
    EXPECT_EQ(count, 1u) << err;
}

}  // namespace
