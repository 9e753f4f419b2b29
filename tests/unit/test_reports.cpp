// Event reports: kinds, templates, field order and encodings.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "function/netProbe.h"
#include "serverDB/reports.h"
#include "serverDB/seam.h"
#include "vexlon/cid.h"
#include "serverdb_test_support.h"

namespace {

// Puts known values in the globals the reports read, and restores both addresses afterwards so
// that other tests do not see them. Each test then triggers a report and reads it back through
// sent().
class ReportsTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::memcpy(savedLocal_, localIP, sizeof localIP);
        std::memcpy(savedPublic_, publicIP, sizeof publicIP);
        SET_TEXT(config.tel, "0212345678");
        SET_TEXT(g_result.fid, "0001");
        SET_TEXT(localIP, "192.168.0.10");
        SET_TEXT(publicIP, "203.0.113.7");
        iBlack = 0;
        inTelClear();
    }
    void TearDown() override {
        std::memcpy(localIP, savedLocal_, sizeof localIP);
        std::memcpy(publicIP, savedPublic_, sizeof publicIP);
        inTelClear();
        iBlack = 0;
    }

    // The one request the report made: kind and field text.
    std::pair<int, std::string> sent() {
        // The check for one event does not end the test, so an empty list is caught separately
        // before events[0] is read. Kind -1 marks a missing event or one that is no request, and
        // then the caller's check of the kind fails too.
        auto events = rec_.events();
        EXPECT_EQ(events.size(), 1u);
        if (events.empty()) return {-1, ""};
        std::smatch m;
        const std::string& e = events[0];
        std::regex shape("request:(-?\\d+):(.*)");
        if (!std::regex_match(e, m, shape)) return {-1, e};
        return {std::stoi(m[1]), m[2]};
    }

    SavedSettings saved_;
    char savedLocal_[sizeof localIP] = {};
    char savedPublic_[sizeof publicIP] = {};
    EffectsRecorder rec_;
    // Must be declared after rec_: it is built from the recorder's effects, and being destroyed
    // first it never outlives them.
    ScopedServerEffects fx_{rec_.effects()};
};

// Matches for example 2026-06-01%2009:05:00. The space between date and time is encoded, the
// colons are not.
const std::string kDateTime = "\\d{4}-\\d{2}-\\d{2}%20\\d{2}:\\d{2}:\\d{2}";

// The pattern must cover the whole text, so an extra field at either end fails. It is a regular
// expression: dots in addresses and versions need a backslash to stand for themselves.
void expectMatches(const std::string& text, const std::string& pattern) {
    EXPECT_TRUE(std::regex_match(text, std::regex(pattern))) << text << "\n  vs " << pattern;
}

TEST_F(ReportsTest, VersionSendsVersionThenLineUnencoded) {
    SET_TEXT(config.tel, "02 1234");
    pdateVexlonVersion();
    auto [kind, text] = sent();
    EXPECT_EQ(kind, 9);
    // The space in the line number stays as it is in this report, unlike in the encoded ones.
    EXPECT_EQ(text, std::string("f1=") + kVersion + "&f2=02 1234");
    EXPECT_STREQ(kVersion, "2026.05.29.17");
}

TEST_F(ReportsTest, StartAndEndLogCarrySevenFieldsInOrder) {
    insertCIDLogToServer("Start");
    auto [kind, text] = sent();
    EXPECT_EQ(kind, 5);
    expectMatches(text, "f1=0001&f2=Start&f3=" + kDateTime +
                            "&f4=0212345678&f5=192\\.168\\.0\\.10&f6=203\\.0\\.113\\.7&f7=2026\\.05\\.29\\.17");
}

TEST_F(ReportsTest, LogWithMissingValuesSendsEmptyFields) {
    // Emptied values keep their place as f1=, f5= and f6=, so the fields behind them do not move
    // up.
    localIP[0] = '\0';
    publicIP[0] = '\0';
    g_result.fid[0] = '\0';
    insertCIDLogToServer("End");
    auto [kind, text] = sent();
    EXPECT_EQ(kind, 5);
    expectMatches(text, "f1=&f2=End&f3=" + kDateTime + "&f4=0212345678&f5=&f6=&f7=2026\\.05\\.29\\.17");
}

TEST_F(ReportsTest, LogEncodesOutsideValues) {
    SET_TEXT(g_result.fid, "1&2=");
    SET_TEXT(publicIP, "1.2.3.4&f7=x y");
    insertCIDLogToServer("Start");
    auto [kind, text] = sent();
    EXPECT_EQ(kind, 5);
    expectMatches(text, "f1=1%262%3D&f2=Start&f3=" + kDateTime +
                            "&f4=0212345678&f5=192\\.168\\.0\\.10&f6=1\\.2\\.3\\.4%26f7%3Dx%20y&f7=2026\\.05\\.29\\.17");
}

TEST_F(ReportsTest, DoorStateTable) {
    // The limit of 15 holds for the whole text. For four ampersands, f1=0&f2= takes 8 characters
    // and two escapes bring it to 14; a third would make 17, so it is left out entirely.
    struct {
        const char* fid;
        int state;
        const char* expected;
    } cases[] = {
        {"0001", 1, "f1=1&f2=0001"},
        {"0001", 0, "f1=0&f2=0001"},
        {"", 1, "f1=1&f2="},
        {"a b", 1, "f1=1&f2=a%20b"},
        {"&=", 0, "f1=0&f2=%26%3D"},
        {"&&&&", 0, "f1=0&f2=%26%26"},  // cut at 15, never inside an escape
    };
    for (const auto& c : cases) {
        // sent() expects exactly one event, so the report of the previous case has to go first.
        rec_.clear();
        SET_TEXT(g_result.fid, c.fid);
        EXPECT_EQ(sendDoorStatus(c.state), 0);
        auto [kind, text] = sent();
        EXPECT_EQ(kind, 0);
        EXPECT_EQ(text, c.expected) << c.fid;
    }
}

TEST_F(ReportsTest, RunTimeSendsDateTimeThenLine) {
    UpdateRunTime();
    auto [kind, text] = sent();
    EXPECT_EQ(kind, 6);
    expectMatches(text, "f1=" + kDateTime + "&f2=0212345678");
}

TEST_F(ReportsTest, CallRecordCarriesNumberAndScreeningFlag) {
    struct {
        const char* number;
        int black;
        const char* f3;
    } cases[] = {
        {"01012345678", 0, "01012345678"},
        {"01012345678", 1, "01012345678"},
        {"", 0, ""},
        {"010&f4=1", 0, "010%26f4%3D1"},
    };
    // The number is encoded, so 010&f4=1 arrives as 010%26f4%3D1 and cannot pass for the screening
    // flag. That flag is the value of iBlack and changes nothing else: the first two cases differ
    // in f4 alone.
    for (const auto& c : cases) {
        rec_.clear();
        if (c.number[0])
            inTelStore(c.number);
        else
            inTelClear();
        iBlack = c.black;
        insertCIDINDATAToServer();
        auto [kind, text] = sent();
        EXPECT_EQ(kind, 7);
        expectMatches(text, "f1=0212345678&f2=" + kDateTime + "&f3=" + c.f3 + "&f4=" + std::to_string(c.black));
    }
}

TEST_F(ReportsTest, SpaceEncodingChangesOnlySpaces) {
    // The line number is a setting: its space is encoded in the encoded reports only.
    SET_TEXT(config.tel, "02+1 2");
    UpdateRunTime();
    auto [kind, text] = sent();
    EXPECT_EQ(kind, 6);
    // The plus sign is sent unchanged and only the space becomes %20, so 02+1 2 turns into
    // 02+1%202, where the last 2 is the digit of the line number.
    expectMatches(text, "f1=" + kDateTime + "&f2=02\\+1%202");
}

}  // namespace
