// The door's holds: plans, a manual open, fail-open and callers keep each
// other's door open, the door closes only when the last of them ends, and
// the door unit tells the server every change once, in order, and again
// after a report the server did not take.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "function/config.h"
#include "serverDB/outbox.h"
#include "serverDB/schedule.h"
#include "serverDB/seam.h"
#include "serverdb_test_support.h"
#include "vexlon/door.h"
#include "vexlon/effects.h"

namespace {

using namespace std::chrono_literals;

struct Step {
    const char* what;
    void (*act)();
    bool open;
    const char* reason;
};

constexpr int kWeekly = 3, kOneDay = 4;

// The real door and schedule handler, with the server's side recorded: the
// door reports (a report of 0 taking `closeMillis`, refused while `down`) and the
// door-closed pushes.
class DoorReports : public ::testing::Test {
protected:
    static constexpr long kOpeningMillis = 300;

    DoorReports() : scope_(effects()) {}

    void SetUp() override {
        serverdbLibraries();
        doorUseTimes(kOpeningMillis, 20);
        savedSendCloseDoor_ = config.sendCloseDoor;
        config.sendCloseDoor = 1;
        // A closed door with no hold, and a schedule that holds nothing.
        doorSchedule(false, 0, false);
        doorFailOpen(false);
        std::this_thread::sleep_for(std::chrono::milliseconds(kOpeningMillis + 100));
        ASSERT_FALSE(doorIsOpen());
        resetDoorState();
        schedulePlan = 0;
        waitQuiet();
        std::lock_guard<std::mutex> lock(m_);
        reports_.clear();
        pushes_.clear();
    }

    void TearDown() override {
        doorSchedule(false, 0, false);
        doorFailOpen(false);
        std::this_thread::sleep_for(std::chrono::milliseconds(kOpeningMillis + 100));
        waitQuiet();
        doorUseTimes(-1, 500);
        config.sendCloseDoor = savedSendCloseDoor_;
    }

    ServerEffects effects() {
        ServerEffects e = defaultServerEffects();
        e.broadcast = [](const char*) {};
        e.request = [](const char*, int) { return 0; };
        e.updateRunTime = [] {};
        e.sendDoorStatus = [this](int state) {
            std::this_thread::sleep_for(std::chrono::milliseconds(state == 0 ? closeMillis.load() : 0));
            std::lock_guard<std::mutex> lock(m_);
            const bool taken = !down;
            reports_.push_back(std::to_string(state) + (taken ? "" : " refused"));
            cv_.notify_all();
            return taken ? 0 : 1;
        };
        e.doorClosedPush = [this](const char* number) {
            std::lock_guard<std::mutex> lock(m_);
            pushes_.push_back(number);
        };
        return e;
    }

    // The reports so far once `count` have come (or 3 s passed), after a
    // moment in which nothing more may come.
    std::vector<std::string> reports(size_t count) {
        std::unique_lock<std::mutex> lock(m_);
        cv_.wait_for(lock, 3s, [&] { return reports_.size() >= count; });
        lock.unlock();
        std::this_thread::sleep_for(150ms);
        lock.lock();
        return reports_;
    }

    std::vector<std::string> reportsNow() {
        std::lock_guard<std::mutex> lock(m_);
        return reports_;
    }

    std::vector<std::string> pushes() {
        std::lock_guard<std::mutex> lock(m_);
        return pushes_;
    }

    void waitQuiet() {
        size_t seen = static_cast<size_t>(-1);
        for (int i = 0; i < 40; ++i) {
            std::this_thread::sleep_for(50ms);
            std::lock_guard<std::mutex> lock(m_);
            if (reports_.size() == seen) return;
            seen = reports_.size();
        }
    }

    static void reply(const std::string& rows) {
        applyScheduleReply(("<root><data>" + rows + "</data></root>").c_str(), "FMON", "120270104");
    }

    std::atomic<long> closeMillis{0};  // how long the server takes over a report of 0
    std::atomic<bool> down{false};

private:
    int savedSendCloseDoor_ = 0;
    ScopedServerEffects scope_;
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::string> reports_;
    std::vector<std::string> pushes_;
};

TEST_F(DoorReports, PlansAndFailOpenCloseOnlyWithTheLastHold) {
    // From a closed door with no hold (SetUp).

    const std::vector<Step> steps = {
        {"weekly plan opens", [] { doorSchedule(false, kWeekly, false); }, true, "schedule (weekly plan)"},
        {"the same plan again changes nothing", [] { doorSchedule(false, kWeekly, false); }, true, "schedule (weekly plan)"},
        {"one-day plan takes over", [] { doorSchedule(false, kOneDay, false); }, true, "schedule (one-day plan)"},
        {"internet lost", [] { doorFailOpen(true); }, true, "internet unreachable"},
        {"plan ends: fail-open still holds", [] { doorSchedule(false, 0, false); }, true, "internet unreachable"},
        {"a failing check again", [] { doorFailOpen(true); }, true, "internet unreachable"},
        {"internet back: nothing holds", [] { doorFailOpen(false); }, false, "internet back"},
        {"a schedule close of a closed door", [] { doorSchedule(false, 0, false); }, false, "internet back"},
        {"manual open", [] { doorSchedule(true, 0, false); }, true, "manual command"},
        {"internet lost under a manual open", [] { doorFailOpen(true); }, true, "internet unreachable"},
        {"internet back: the manual open holds", [] { doorFailOpen(false); }, true, "manual command"},
        {"a plan's end leaves the manual open", [] { doorSchedule(true, 0, false); }, true, "manual command"},
        {"manual close", [] { doorSchedule(false, 0, true); }, false, "manual command"},
        {"weekly plan again", [] { doorSchedule(false, kWeekly, false); }, true, "schedule (weekly plan)"},
        {"schedule close", [] { doorSchedule(false, 0, false); }, false, "schedule"},
    };
    for (const Step& s : steps) {
        s.act();
        EXPECT_EQ(doorIsOpen(), s.open) << s.what;
        EXPECT_EQ(doorReason(), s.reason) << s.what;
    }
}

const std::string kWeekOpenRow = R"(<row FID="0001" FNOW="0" FUPDATE="0" FMON="1" FUSEWEEK="1"/>)";
const std::string kPlanOffRow = R"(<row FID="0001" FNOW="0" FUPDATE="0" FMON="0" FUSEWEEK="1" FDAY=""/>)";
const std::string kManualOpenRow = R"(<row FID="0001" FNOW="1" FUPDATE="0"/>)";
const std::string kManualCloseRow = R"(<row FID="0001" FNOW="2" FUPDATE="0"/>)";

TEST_F(DoorReports, AManualOpenDuringAPlanHoldsTheDoor) {
    reply(kWeekOpenRow);
    ASSERT_TRUE(doorIsOpen());
    reply(kManualOpenRow);  // the reply holds no opening row: the plan's hold ends, the manual open's stays
    EXPECT_TRUE(doorIsOpen());
    EXPECT_EQ(doorReason(), "manual command");
    reply(kManualOpenRow);  // the next check
    EXPECT_TRUE(doorIsOpen());
    doorCallerOpen("01012345678");  // walks in
    EXPECT_TRUE(doorIsOpen());
    EXPECT_EQ(reports(1), (std::vector<std::string>{"1"}));
    reply(kManualCloseRow);
    // The caller's opening still holds the door; it closes at its end.
    EXPECT_TRUE(doorIsOpen());
    EXPECT_EQ(reports(2), (std::vector<std::string>{"1", "0"}));
    EXPECT_FALSE(doorIsOpen());
}

TEST_F(DoorReports, AScheduleCloseInsideACallersOpeningIsReportedOnceAtTheRealClose) {
    const std::vector<std::pair<const char*, std::string>> ends = {
        {"the plan ends", kPlanOffRow},
        {"a manual close", kManualCloseRow},
        {"a reply without rows", ""},
    };
    for (const auto& [what, closing] : ends) {
        SetUp();
        doorCallerOpen("01011112222");
        reply(kWeekOpenRow);
        std::this_thread::sleep_for(50ms);
        reply(closing);
        EXPECT_TRUE(doorIsOpen()) << what;  // the caller still holds it
        std::this_thread::sleep_for(std::chrono::milliseconds(kOpeningMillis - 100));
        EXPECT_EQ(reportsNow(), (std::vector<std::string>{"1"})) << what;
        EXPECT_EQ(reports(2), (std::vector<std::string>{"1", "0"})) << what;
        EXPECT_FALSE(doorIsOpen()) << what;
        EXPECT_EQ(pushes(), (std::vector<std::string>{"01011112222"})) << what;
    }
}

TEST_F(DoorReports, ACallersCloseAndAPlansOpenReachTheServerInTheirOrder) {
    closeMillis = 100;  // a server that takes a moment over the close
    doorCallerOpen("01011112222");
    // Right after the caller's opening ended and its close was queued.
    for (int i = 0; i < 400 && doorIsOpen(); ++i) std::this_thread::sleep_for(1ms);
    ASSERT_FALSE(doorIsOpen());
    reply(kWeekOpenRow);
    EXPECT_EQ(reports(3), (std::vector<std::string>{"1", "0", "1"}));
    EXPECT_TRUE(doorIsOpen());
}

TEST_F(DoorReports, AReportNotTakenIsSentAgainWithTheLatestStateOnceTheServerAnswers) {
    down = true;
    reply(kManualOpenRow);
    EXPECT_EQ(reports(1), (std::vector<std::string>{"1 refused"}));
    reply(kManualCloseRow);
    EXPECT_EQ(reports(2), (std::vector<std::string>{"1 refused", "0 refused"}));
    // Nothing went through since: nothing is sent again.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(reports(2).size(), 2u);
    down = false;
    // Another request goes through: the server is back.
    outboxAfterTransfer("todayweek=FMON", 2, CURLE_OK, 200);
    EXPECT_EQ(reports(3), (std::vector<std::string>{"1 refused", "0 refused", "0"}));
    // Once taken, a further success sends nothing.
    outboxAfterTransfer("todayweek=FMON", 2, CURLE_OK, 200);
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(reports(3).size(), 3u);
}

TEST_F(DoorReports, FailOpenIsReportedLikeEveryOtherChange) {
    doorFailOpen(true);
    doorCallerOpen("01011112222");  // no change: no report
    std::this_thread::sleep_for(std::chrono::milliseconds(kOpeningMillis + 100));
    EXPECT_TRUE(doorIsOpen());
    EXPECT_TRUE(pushes().empty());
    doorFailOpen(false);
    EXPECT_FALSE(doorIsOpen());
    EXPECT_EQ(reports(2), (std::vector<std::string>{"1", "0"}));
    // The caller whose opening ended under fail-open is named at the real close.
    EXPECT_EQ(pushes(), (std::vector<std::string>{"01011112222"}));
}

// ---------------------------------------------------------------- openings on a test clock

// A clock that moves only when the test moves it, and notes when the timer
// has looked at it since the last move.
struct TestClock {
    static std::mutex m;
    static std::chrono::steady_clock::time_point t;
    static int looks;  // reads since the last move

    static std::chrono::steady_clock::time_point now() {
        std::lock_guard<std::mutex> lock(m);
        ++looks;
        return t;
    }
    static void set(std::chrono::steady_clock::time_point to) {
        std::lock_guard<std::mutex> lock(m);
        t = to;
        looks = 0;
    }
    static bool looked() {
        std::lock_guard<std::mutex> lock(m);
        return looks > 0;
    }
};
std::mutex TestClock::m;
std::chrono::steady_clock::time_point TestClock::t;
int TestClock::looks = 0;

// The door's openings timed by doorOpenTime on a test clock. The timer reads
// the clock and acts on it with the door's lock held, so once it has looked
// after a move, the door's state is what that moment gives.
class DoorOpenings : public DoorReports {
protected:
    static constexpr int kOpenSeconds = 5;

    void SetUp() override {
        DoorReports::SetUp();
        savedOpenTime_ = config.doorOpenTime;
        config.doorOpenTime = kOpenSeconds;
        doorUseTimes(-1, 20);
        start_ = std::chrono::steady_clock::now();
        TestClock::set(start_);
        doorUseClock(&TestClock::now);
    }
    void TearDown() override {
        // Every opening under way ends before the steady clock is back (an
        // open door with no other hold left is a caller's opening).
        doorSchedule(false, 0, false);
        doorFailOpen(false);
        at(std::chrono::hours(1));
        if (doorIsOpen()) {
            EXPECT_TRUE(timerLooked());
        }
        EXPECT_FALSE(doorIsOpen());
        doorUseClock(nullptr);
        config.doorOpenTime = savedOpenTime_;
        DoorReports::TearDown();
    }

    // Moves the clock to `since` after the test's start.
    void at(std::chrono::steady_clock::duration since) {
        TestClock::set(start_ + since);
        doorClockMoved();
    }
    // True once the timer has looked at the clock since the last move (it
    // looks while a caller's opening is under way), within 3 s.
    static bool timerLooked() {
        for (int i = 0; i < 300 && !TestClock::looked(); ++i) std::this_thread::sleep_for(10ms);
        return TestClock::looked();
    }

    // The door stays open up to just before `end` (after the test's start)
    // and closes at it, as a caller's opening ends.
    void expectOpeningEndsAt(std::chrono::steady_clock::duration end) {
        at(end - std::chrono::milliseconds(1));
        ASSERT_TRUE(timerLooked());
        EXPECT_TRUE(doorIsOpen());
        at(end);
        ASSERT_TRUE(timerLooked());
        EXPECT_FALSE(doorIsOpen());
        EXPECT_EQ(doorReason(), "opening time over");
    }

    std::chrono::steady_clock::time_point start_;

private:
    int savedOpenTime_ = 0;
};

TEST_F(DoorOpenings, ACallersOpeningEndsDoorOpenTimeAfterItsOwnStart) {
    at(7s);  // the opening's start is the clock's time, whatever it is
    doorCallerOpen("01011112222");
    ASSERT_TRUE(doorIsOpen());
    EXPECT_EQ(doorReason(), "caller 01011112222");
    expectOpeningEndsAt(7s + std::chrono::seconds(kOpenSeconds));
    EXPECT_EQ(reports(2), (std::vector<std::string>{"1", "0"}));
    EXPECT_EQ(pushes(), (std::vector<std::string>{"01011112222"}));
}

TEST_F(DoorOpenings, ASecondCallersOpeningExtendsTheFirst) {
    doorCallerOpen("01011112222");
    at(2s);
    doorCallerOpen("01033334444");
    // The first caller's opening ends; the second one's holds the door.
    at(std::chrono::seconds(kOpenSeconds));
    ASSERT_TRUE(timerLooked());
    EXPECT_TRUE(doorIsOpen());
    EXPECT_EQ(doorReason(), "caller 01033334444");
    expectOpeningEndsAt(2s + std::chrono::seconds(kOpenSeconds));
    // One opening and one close for both callers; the push names the last.
    EXPECT_EQ(reports(2), (std::vector<std::string>{"1", "0"}));
    EXPECT_EQ(pushes(), (std::vector<std::string>{"01033334444"}));
}

struct OtherHold {
    const char* name;
    void (*begin)();
    void (*end)();
    const char* reason;      // while it holds the door
    const char* closeReason;  // when its end closes the door
};

class DoorOpeningsBesideHolds : public DoorOpenings, public ::testing::WithParamInterface<OtherHold> {};

// A caller's opening that ends under another hold leaves the door open, and
// that hold's end closes it; a hold that ends inside a caller's opening
// leaves the door open until the opening's own end.
TEST_P(DoorOpeningsBesideHolds, ACloseWaitsForTheOtherHolds) {
    const OtherHold& h = GetParam();
    doorCallerOpen("01011112222");
    at(1s);
    h.begin();
    at(std::chrono::seconds(kOpenSeconds));
    ASSERT_TRUE(timerLooked());
    EXPECT_TRUE(doorIsOpen());
    EXPECT_EQ(doorReason(), h.reason);
    h.end();
    EXPECT_FALSE(doorIsOpen());
    EXPECT_EQ(doorReason(), h.closeReason);
    EXPECT_EQ(reports(2), (std::vector<std::string>{"1", "0"}));

    // The other way round: the hold first, its end inside the opening.
    at(10s);
    h.begin();
    doorCallerOpen("01033334444");
    at(11s);
    h.end();
    EXPECT_TRUE(doorIsOpen());
    EXPECT_EQ(doorReason(), "caller 01033334444");
    expectOpeningEndsAt(10s + std::chrono::seconds(kOpenSeconds));
    EXPECT_EQ(reports(4), (std::vector<std::string>{"1", "0", "1", "0"}));
}

INSTANTIATE_TEST_SUITE_P(
    Holds, DoorOpeningsBesideHolds,
    ::testing::Values(
        OtherHold{"WeeklyPlan", [] { doorSchedule(false, kWeekly, false); }, [] { doorSchedule(false, 0, false); },
                  "schedule (weekly plan)", "schedule"},
        OtherHold{"ManualOpen", [] { doorSchedule(true, 0, false); }, [] { doorSchedule(false, 0, true); },
                  "manual command", "manual command"},
        OtherHold{"FailOpen", [] { doorFailOpen(true); }, [] { doorFailOpen(false); }, "internet unreachable",
                  "internet back"}),
    [](const ::testing::TestParamInfo<OtherHold>& p) { return std::string(p.param.name); });

}  // namespace
