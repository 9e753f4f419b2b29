// The link's receiver over a socket pair: the zero-byte rule, the end on the
// server's close, and reading on while a poke's check runs; pokes folded into
// schedule checks that never overlap the main loop's.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "link_test_support.h"
#include "serverDB/scheduleRunner.h"
#include "serverDB/seam.h"
#include "vexlon/controller.h"
#include "vexlon/link.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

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
        e.setDoorLines = [](const ScheduleHold&) {};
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
    startScheduleWorker();  // as the controller does, before the link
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
    startScheduleWorker();  // as the controller does, before the link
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

}  // namespace
