// Schedule check: the decision table over replies and state, the end-of-reply
// release, the report, the notifications, the update command and the check itself.
#include <gtest/gtest.h>

#include <regex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "function/timeText.h"
#include "serverDB/schedule.h"
#include "serverDB/seam.h"
#include "serverdb_test_support.h"

namespace {

using Events = std::vector<std::string>;

// Name of the row attribute that counts as today's weekday in the tests with a fixed day; 1 June
// 2026, the date in kToday, is a Monday.
constexpr const char* kWeek = "FMON";
// The digit 1 followed by the date, the form makeSchToday produces and FDAY is compared with.
constexpr const char* kToday = "120260601";

// Every row gets the same FID, so the entries must not contain one. They are inserted unescaped.
std::string reply(const std::vector<std::string>& rows) {
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><root><data>";
    for (const auto& r : rows) xml += "<row FID=\"0001\" " + r + "/>";
    return xml + "</data></root>";
}

// FNOW 1 opens by hand and 2 closes by hand. With 0 the plans decide, as in the weekly and one-day
// rows below.
const std::string kManualOpen = "FNOW=\"1\" FUPDATE=\"0\"";
const std::string kManualClose = "FNOW=\"2\" FUPDATE=\"0\"";
// A weekly opening needs both today's weekday attribute and FUSEWEEK at 1; kWeekClosed differs
// only in the weekday.
const std::string kWeekOpen = "FNOW=\"0\" FUPDATE=\"0\" FMON=\"1\" FUSEWEEK=\"1\" FDAY=\"\" FDAYSCH=\"0\" FUSEDAY=\"0\"";
const std::string kWeekClosed = "FNOW=\"0\" FUPDATE=\"0\" FMON=\"0\" FUSEWEEK=\"1\" FDAY=\"\" FDAYSCH=\"0\" FUSEDAY=\"0\"";
// Opens by date although the weekly plan is off: FDAY equals kToday, and both FDAYSCH and FUSEDAY
// are 1.
const std::string kDayOpen = "FNOW=\"0\" FUPDATE=\"0\" FMON=\"0\" FUSEWEEK=\"0\" FDAY=\"120260601\" FDAYSCH=\"1\" FUSEDAY=\"1\"";

const std::string kOpenManual = "push:문열림(수동)";
const std::string kOpenWeek = "push:문열림(Week)";
const std::string kOpenDay = "push:문열림(Day)";
// Manual and planned closing send this same text, so only the kind in iLastMsg tells them apart.
const std::string kClosed = "push:문닫힘";

class ScheduleTest : public ::testing::Test {
protected:
    void SetUp() override {
        serverdbLibraries();
        resetDoorState();
    }
    void TearDown() override { resetDoorState(); }

    // Clears the recorded events but not the door state, so calls in a row act like successive
    // checks and each returns only its own events.
    Events apply(const std::string& xml) {
        rec_.clear();
        applyScheduleReply(xml.c_str(), kWeek, kToday);
        return rec_.events();
    }

    SavedSettings saved_;
    EffectsRecorder rec_;
    // Declared after rec_, whose effects it is built from, so that it is also destroyed before the
    // recorder.
    ScopedServerEffects fx_{rec_.effects()};
};

// State: {status, oldStatus, bNow, bSchedule, iLastMsg}.
struct DecisionCase {
    const char* name;
    // State before the reply. It is set directly, which also allows combinations such as a status
    // that differs from the old one.
    DoorState before;
    std::vector<std::string> rows;
    // Exact list in order: line switching, pushes and the status report. Anything extra fails the
    // case.
    Events events;
    DoorState after;
};

void PrintTo(const DecisionCase& c, std::ostream* os) { *os << c.name; }

// Adds the parameter to the shared fixture by a second base, so the tests that need no table can
// go on using ScheduleTest with TEST_F.
class DecisionTableTest : public ScheduleTest, public ::testing::WithParamInterface<DecisionCase> {};

TEST_P(DecisionTableTest, Applies) {
    const DecisionCase& c = GetParam();
    setDoorState(c.before);
    EXPECT_EQ(apply(reply(c.rows)), c.events);
    EXPECT_EQ(currentDoorState(), c.after);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DecisionTableTest,
    ::testing::Values(
        DecisionCase{"ManualOpen", {0, 0, 0, 0, 5}, {kManualOpen}, {"lines:1", kOpenManual}, {1, 1, 1, 0, 1}},
        DecisionCase{"ManualOpenAgain", {1, 1, 1, 0, 1}, {kManualOpen}, {"lines:1"}, {1, 1, 1, 0, 1}},
        DecisionCase{"ManualClose", {1, 1, 1, 0, 1}, {kManualClose}, {"lines:0", kClosed}, {0, 0, 0, 0, 2}},
        DecisionCase{"ManualOpenHoldsAgainstWeeklyOpen", {1, 1, 1, 0, 1}, {kWeekOpen}, {"lines:1"}, {1, 1, 1, 0, 1}},
        DecisionCase{"ManualOpenHoldsAgainstClosingRow", {1, 1, 1, 0, 1}, {kWeekClosed}, {"lines:1"}, {1, 1, 1, 0, 1}},
        DecisionCase{"WeeklyOpen", {0, 0, 0, 0, 5}, {kWeekOpen}, {"lines:1", kOpenWeek}, {1, 1, 0, 1, 3}},
        DecisionCase{"WeeklyOpenAgainNotNotified", {1, 1, 0, 1, 3}, {kWeekOpen}, {"lines:1"}, {1, 1, 0, 1, 3}},
        DecisionCase{"WeeklyPlanOffToday", {1, 1, 0, 1, 3}, {kWeekClosed}, {"lines:0", kClosed}, {0, 0, 0, 0, 5}},
        DecisionCase{"WeeklyPlanNotInUse", {0, 0, 0, 0, 5},
                     {"FNOW=\"0\" FUPDATE=\"0\" FMON=\"1\" FUSEWEEK=\"0\" FDAY=\"\""}, {"lines:0"}, {0, 0, 0, 0, 5}},
        DecisionCase{"OtherWeekdayOpenDoesNotCount", {0, 0, 0, 0, 5},
                     {"FNOW=\"0\" FUPDATE=\"0\" FMON=\"0\" FTUE=\"1\" FUSEWEEK=\"1\" FDAY=\"\""}, {"lines:0"},
                     {0, 0, 0, 0, 5}},
        DecisionCase{"OneDayOpenOnItsDate", {0, 0, 0, 0, 5}, {kDayOpen}, {"lines:1", kOpenDay}, {1, 1, 0, 1, 4}},
        DecisionCase{"OneDayOffItsDate", {1, 1, 0, 1, 4},
                     {"FNOW=\"0\" FUPDATE=\"0\" FMON=\"0\" FUSEWEEK=\"0\" FDAY=\"120260602\" FDAYSCH=\"1\" FUSEDAY=\"1\""},
                     {"lines:0", kClosed}, {0, 0, 0, 0, 5}},
        DecisionCase{"OneDayDateMustMatchWhole", {0, 0, 0, 0, 5},
                     {"FNOW=\"0\" FUPDATE=\"0\" FMON=\"0\" FUSEWEEK=\"0\" FDAY=\"1202606010\" FDAYSCH=\"1\" FUSEDAY=\"1\""},
                     {"lines:0"}, {0, 0, 0, 0, 5}},
        DecisionCase{"OneDayNotOpening", {0, 0, 0, 0, 5},
                     {"FNOW=\"0\" FUPDATE=\"0\" FMON=\"0\" FUSEWEEK=\"0\" FDAY=\"120260601\" FDAYSCH=\"0\" FUSEDAY=\"1\""},
                     {"lines:0"}, {0, 0, 0, 0, 5}},
        DecisionCase{"OneDayNotInUse", {0, 0, 0, 0, 5},
                     {"FNOW=\"0\" FUPDATE=\"0\" FMON=\"0\" FUSEWEEK=\"0\" FDAY=\"120260601\" FDAYSCH=\"1\" FUSEDAY=\"0\""},
                     {"lines:0"}, {0, 0, 0, 0, 5}},
        DecisionCase{"FirstCharacterDecides", {0, 0, 0, 0, 5},
                     {"FNOW=\"0\" FUPDATE=\"0\" FMON=\"1x\" FUSEWEEK=\"10\" FDAY=\"\""}, {"lines:1", kOpenWeek},
                     {1, 1, 0, 1, 3}},
        DecisionCase{"OtherFnowLeavesPlansInCharge", {0, 0, 0, 0, 5},
                     {"FNOW=\"3\" FUPDATE=\"0\" FMON=\"1\" FUSEWEEK=\"1\""}, {"lines:1", kOpenWeek},
                     {1, 1, 0, 1, 3}},
        DecisionCase{"RowsNotTakingPartChangeNothing", {1, 1, 0, 0, 3},
                     {"FUPDATE=\"1\" FTUE=\"1\" FUSEWEEK=\"1\"", "FDAYSCH=\"1\""}, {}, {1, 1, 0, 0, 3}},
        DecisionCase{"TwoRowsOppositeOutcomes", {0, 0, 0, 0, 5}, {kWeekOpen, kWeekClosed},
                     {"lines:1", kOpenWeek, "lines:0", kClosed}, {0, 0, 0, 0, 5}},
        DecisionCase{"NoTakingPartRowWhilePlanHolds", {1, 1, 0, 1, 3}, {}, {"lines:0"}, {1, 1, 0, 0, 3}},
        DecisionCase{"ManualOpenWhilePlanHolds", {1, 1, 0, 1, 3}, {kManualOpen}, {"lines:1", kOpenManual, "lines:0"},
                     {1, 1, 1, 0, 1}},
        DecisionCase{"ManualCloseAfterPlanCloseNotifiedAgain", {0, 0, 0, 0, 5}, {kManualClose},
                     {"lines:0", kClosed}, {0, 0, 0, 0, 2}},
        DecisionCase{"PlanCloseAfterManualCloseNotifiedAgain", {0, 0, 0, 0, 2}, {kWeekClosed},
                     {"lines:0", kClosed}, {0, 0, 0, 0, 5}},
        DecisionCase{"OldStatusFollowsTheDecision", {0, 1, 0, 0, 5}, {kWeekClosed}, {"lines:0"},
                     {0, 0, 0, 0, 5}},
        // Attributes that a row's path reads but that it lacks read as empty texts.
        DecisionCase{"OnlyWeekdayAttribute", {1, 1, 0, 1, 3}, {"FMON=\"1\""}, {"lines:0", kClosed},
                     {0, 0, 0, 0, 5}},
        DecisionCase{"OnlyEmptyFnow", {0, 0, 0, 0, 5}, {"FNOW=\"\""}, {"lines:0"}, {0, 0, 0, 0, 5}},
        DecisionCase{"OnlyFday", {0, 0, 0, 0, 5}, {"FDAY=\"120260601\""}, {"lines:0"}, {0, 0, 0, 0, 5}},
        DecisionCase{"OneDayWithoutFuseday", {0, 0, 0, 0, 5}, {"FNOW=\"0\" FDAY=\"120260601\" FDAYSCH=\"1\""},
                     {"lines:0"}, {0, 0, 0, 0, 5}},
        DecisionCase{"EmptyAttributes", {0, 0, 0, 0, 5},
                     {"FNOW=\"\" FUPDATE=\"\" FMON=\"\" FUSEWEEK=\"\" FDAY=\"\" FDAYSCH=\"\" FUSEDAY=\"\""}, {"lines:0"},
                     {0, 0, 0, 0, 5}}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(ScheduleTest, TwoOppositeRowsNotifyBothOnEveryCheck) {
    const std::string xml = reply({kWeekOpen, kManualClose});
    const Events each = {"lines:1", kOpenWeek, "lines:0", kClosed};
    for (int check = 0; check < 3; ++check) EXPECT_EQ(apply(xml), each) << check;
    // The manual close ends the plan's hold that the weekly row set.
    EXPECT_EQ(currentDoorState(), (DoorState{0, 0, 0, 0, 2}));
}

TEST_F(ScheduleTest, ManualOpenWhilePlanHoldsStaysOnAtTheNextCheck) {
    setDoorState({1, 1, 0, 1, 3});
    // The manual row switches the lines on, but the plan flag from before is still set and no plan
    // row renews it, so the release switches them off at the end of the reply. Status stays 1,
    // hence no report.
    EXPECT_EQ(apply(reply({kManualOpen})), (Events{"lines:1", kOpenManual, "lines:0"}));
    // The release has cleared the plan flag, so this time the lines stay on. The kind is already
    // 1, so there is no second push.
    EXPECT_EQ(apply(reply({kManualOpen})), (Events{"lines:1"}));
    EXPECT_EQ(currentDoorState(), (DoorState{1, 1, 1, 0, 1}));
}

TEST_F(ScheduleTest, WeeklyOpenThenNextDayCloses) {
    EXPECT_EQ(apply(reply({kWeekOpen})), (Events{"lines:1", kOpenWeek}));
    // The next day the same plan has that weekday off.
    rec_.clear();
    applyScheduleReply(reply({"FNOW=\"0\" FUPDATE=\"0\" FMON=\"1\" FTUE=\"0\" FUSEWEEK=\"1\" FDAY=\"\""}).c_str(), "FTUE",
                       "120260602");
    EXPECT_EQ(rec_.events(), (Events{"lines:0", kClosed}));
    EXPECT_EQ(currentDoorState(), (DoorState{0, 0, 0, 0, 5}));
}

// The command is the first character of FUPDATE, so 21 gives 2. Each row that takes part
// overwrites it, and a missing or empty FUPDATE writes 0, which is why a later row can cancel an
// earlier command. A row with nothing but FUPDATE does not take part and leaves the command alone.
TEST_F(ScheduleTest, UpdateCommandFromTheLastTakingPartRow) {
    struct {
        const char* name;
        std::vector<std::string> rows;
        int iUpdate;
    } cases[] = {
        {"None", {"FNOW=\"0\" FUPDATE=\"0\""}, 0},
        {"Reboot", {"FNOW=\"0\" FUPDATE=\"1\""}, 1},
        {"Update", {"FNOW=\"0\" FUPDATE=\"2\""}, 2},
        {"Three", {"FNOW=\"0\" FUPDATE=\"3\""}, 3},
        {"FirstCharacterOnly", {"FNOW=\"0\" FUPDATE=\"21\""}, 2},
        {"Missing", {"FNOW=\"0\""}, 0},
        {"Empty", {"FNOW=\"0\" FUPDATE=\"\""}, 0},
        {"LastRowWins", {"FNOW=\"0\" FUPDATE=\"2\"", "FNOW=\"0\" FUPDATE=\"1\""}, 1},
        {"LastRowWithoutItClears", {"FNOW=\"0\" FUPDATE=\"2\"", "FNOW=\"0\""}, 0},
        {"RowNotTakingPartIgnored", {"FNOW=\"0\" FUPDATE=\"1\"", "FUPDATE=\"2\""}, 1},
        {"OnlyRowsNotTakingPart", {"FUPDATE=\"2\""}, 0},
        {"ManualOpenCarriesIt", {"FNOW=\"1\" FUPDATE=\"2\""}, 2},
    };
    for (const auto& c : cases) {
        resetDoorState();
        iUpdate = 7;  // a received reply always starts from no command
        apply(reply(c.rows));
        EXPECT_EQ(iUpdate.load(), c.iUpdate) << c.name;
    }
}

TEST_F(ScheduleTest, UnparsableReplyChangesNothingButTheUpdateCommand) {
    for (const char* xml : {"", "garbage", "<root><data><row FNOW='1'/>", "<html><body>500</body></html"}) {
        // Chosen so that any processing would show: status differs from oldStatus, which would
        // cause a report, and the plan flag is set, which would cause a release. Neither may
        // happen after a failed parse.
        setDoorState({1, 0, 1, 1, 3});
        iUpdate = 2;
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(apply(xml), Events{}) << xml;
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("Failed to parse XML\n"), std::string::npos) << xml;
        // The command is cleared even though the reply was unreadable, so an old one is not
        // carried out again.
        EXPECT_EQ(iUpdate.load(), 0);
        EXPECT_EQ(currentDoorState(), (DoorState{1, 0, 1, 1, 3}));
    }
}

TEST_F(ScheduleTest, OddAttributeSetsNeverUpset) {
    // Any mix of present, absent, empty and strange values: the handler runs to
    // the end and leaves a consistent state.
    const char* names[] = {"FNOW", "FUPDATE", "FMON", "FUSEWEEK", "FDAY", "FDAYSCH", "FUSEDAY"};
    // The null entry leaves the attribute out of the row, which is a different case from the empty
    // text.
    const char* values[] = {nullptr, "", "1", "2", "\xEC\x97\xB4", "120260601"};
    // A fixed start value gives the same 300 rows in every run, so a failure can be repeated.
    unsigned seed = 12345;
    for (int round = 0; round < 300; ++round) {
        std::string row;
        for (const char* n : names) {
            // Unsigned arithmetic wraps around by definition, which this generator relies on. The
            // choice uses the bits from 16 up, because the lowest bits of such a generator repeat
            // after a few steps.
            seed = seed * 1103515245u + 12345u;
            const char* v = values[(seed >> 16) % 6];
            if (v) row += std::string(n) + "=\"" + v + "\" ";
        }
        // The door state is not reset between rounds, so each row also meets whatever state the
        // earlier ones left.
        apply(reply({row}));
        EXPECT_TRUE(status == 0 || status == 1);
        // Once a reply is handled the two must agree, whether or not a report was needed to get
        // there.
        EXPECT_EQ(status.load(), oldStatus.load());
        EXPECT_GE(iLastMsg.load(), 1);
        EXPECT_LE(iLastMsg.load(), 5);
    }
}

TEST_F(ScheduleTest, SendNotiRecordsTheKindAndPushes) {
    // The kind is stored along with the push; the decision compares it with the next kind to avoid
    // repeating a message.
    SendNoti("문열림(Day)", 4);
    EXPECT_EQ(iLastMsg.load(), 4);
    SendNoti("again", 4);  // SendNoti itself has no guard; the decision has
    EXPECT_EQ(rec_.events(), (Events{kOpenDay, "push:again"}));
}

TEST(ScheduleDay, SchTodayIsOneAndTheDate) {
    struct {
        int year, month, day;
        const char* expected;
    } cases[] = {{2026, 6, 1, "120260601"}, {2026, 12, 31, "120261231"}, {2030, 1, 9, "120300109"}};
    for (const auto& c : cases) {
        struct tm t {};
        // struct tm counts years from 1900 and months from 0, so 2026-06-01 is stored as 126, 5
        // and 1.
        t.tm_year = c.year - 1900;
        t.tm_mon = c.month - 1;
        t.tm_mday = c.day;
        // Nine characters and the terminating zero: 1, four digits of year, two of month and two
        // of day. Month and day are padded, so 9 January 2030 gives 120300109.
        char out[10];
        makeSchToday(t, out, sizeof out);
        EXPECT_STREQ(out, c.expected);
    }
}

TEST_F(ScheduleTest, LiveHandlerUsesTodaysWeekdayAndDate) {
    const struct tm t = localNow();
    char today[10];
    makeSchToday(t, today, sizeof today);
    const std::string week = weekNameOf(t.tm_wday);

    rec_.clear();
    parseXMLResponseSch(reply({"FNOW=\"0\" FUPDATE=\"0\" " + week + "=\"1\" FUSEWEEK=\"1\" FDAY=\"\""}).c_str());
    EXPECT_EQ(rec_.events(), (Events{"lines:1", kOpenWeek}));

    resetDoorState();
    rec_.clear();
    parseXMLResponseSch(reply({"FNOW=\"0\" FUPDATE=\"0\" " + week + "=\"0\" FUSEWEEK=\"1\" FDAY=\"" + today +
                               "\" FDAYSCH=\"1\" FUSEDAY=\"1\""})
                            .c_str());
    EXPECT_EQ(rec_.events(), (Events{"lines:1", kOpenDay}));
}

TEST_F(ScheduleTest, CheckSendsTheRunTimeReportAtTheFirstAndEveryFifthCheck) {
    SET_TEXT(config.tel, "0212345678");
    std::vector<int> withReport;
    for (int check = 1; check <= 11; ++check) {
        rec_.clear();
        checkSchedule();
        // A check records the lamp first and the request last. The run-time report, when due,
        // stands between them, so three events mean that it was sent.
        Events e = rec_.events();
        ASSERT_GE(e.size(), 2u);
        EXPECT_EQ(e.front(), "lamp") << check;
        // rfind with position 0 looks only at the start of the text, so this tests for the prefix.
        EXPECT_EQ(e.back().rfind("request:2:", 0), 0u) << check;
        if (e.size() == 3) {
            EXPECT_EQ(e[1], "runtime");
            withReport.push_back(check);
        }
    }
    EXPECT_EQ(withReport, (std::vector<int>{1, 6, 11}));
}

TEST_F(ScheduleTest, CheckRequestFields) {
    SET_TEXT(config.tel, "0212345678");
    // Slot and date are read before and after the check, and either value is accepted, since the
    // clock may pass a boundary in between.
    const int slotBefore = getTimeIndex();
    const std::string dateBefore = getTodayDate();
    checkSchedule();
    const int slotAfter = getTimeIndex();
    const std::string dateAfter = getTodayDate();
    const Events e = rec_.events();
    ASSERT_FALSE(e.empty());
    std::smatch m;
    // Friday is sent as FRI, while the other days have an extra F in front, such as FSUN or FMON.
    // The alternation inside the first group allows exactly these seven names.
    const std::regex shape("request:2:todayweek=(F(?:SUN|MON|TUE|WED|THU|SAT)|FRI)&tel=0212345678&date=(\\d{8})&time=(\\d+)");
    ASSERT_TRUE(std::regex_match(e.back(), m, shape)) << e.back();
    EXPECT_TRUE(m[2] == dateBefore || m[2] == dateAfter);
    const int time = std::stoi(m[3]);
    // The request carries the slot plus one, so the range of 2 to 145 below corresponds to slots 1
    // to 144.
    EXPECT_TRUE(time == slotBefore + 1 || time == slotAfter + 1) << time;
    EXPECT_GE(time, 2);
    EXPECT_LE(time, 145);
}

TEST_F(ScheduleTest, ChecksOnTwoThreadsCountTogether) {
    constexpr int kEach = 10;
    // Both threads share one counter. If two checks could read it at the same time, a report might
    // be sent twice or a step lost, and the totals below would not come out.
    auto run = [] {
        for (int i = 0; i < kEach; ++i) checkSchedule();
    };
    std::thread a(run), b(run);
    a.join();
    b.join();
    int reports = 0;
    for (const auto& e : rec_.events()) reports += e == "runtime";
    // 20 checks from 100: the 1st, 6th, 11th and 16th send it.
    EXPECT_EQ(reports, 4);
    // The counter starts over with each report: after the one at the 16th check, checks 17 to 20
    // bring it to 4.
    EXPECT_EQ(iSendcount.load(), 4);
}

TEST_F(ScheduleTest, RepliesOnTwoThreadsLeaveAConsistentState) {
    const std::string open = reply({kWeekOpen}), close = reply({kWeekClosed});
    auto run = [](const std::string& xml) {
        for (int i = 0; i < 50; ++i) applyScheduleReply(xml.c_str(), kWeek, kToday);
    };
    // std::thread copies its arguments, so each thread reads its own copy of the reply text.
    std::thread a(run, open), b(run, close);
    a.join();
    b.join();
    // Which reply came last is open, so either status is right at this point.
    EXPECT_TRUE(status == 0 || status == 1);
    // One more closing reply, now without competition, leads to the same known state whichever
    // thread finished last. A flag left over from a mixture of both replies would show in the
    // comparison.
    applyScheduleReply(close.c_str(), kWeek, kToday);
    EXPECT_EQ(currentDoorState(), (DoorState{0, 0, 0, 0, 5}));
}

}  // namespace
