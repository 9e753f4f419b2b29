// `vexlon --status` read back for a person, from fixture status files.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "vexlon/statusView.h"

namespace {

// Copies the whole file into a string through its stream buffer. A file that does not open leaves
// the stream failed but not at its end, so the check on the stream reports the name. The check
// does not stop the test: the caller then works on an empty text.
std::string fixture(const char* name) {
    std::ifstream in(std::string(VEXLON_TEST_DATA "/status/") + name);
    std::ostringstream text;
    text << in.rdbuf();
    // The insertion above works on the buffer, so a file that opened still has a good stream here,
    // even when the file is empty.
    EXPECT_TRUE(in.good() || in.eof()) << name;
    return text.str();
}

// Answers the process lookup for describeStatus, so that the result does not depend on what runs
// on the test machine. 4242 is the process number that the running.json text prints.
bool alive4242(long pid) { return pid == 4242; }
bool noneAlive(long) { return false; }

// 2026-12-25T19:00:00Z, the time both fixtures were written.
const long long kWritten = 1798225200;

// Times with an offset are brought back to UTC: 04:00 at +09:00 is 19:00 the day before, and 13:30
// at -05:30 is 19:00 the same day. Fractions of a second are dropped. Text after the zone, a blank
// in place of the T, month 13 or a one-digit offset give -1.
TEST(StatusView, IsoTimes) {
    const struct {
        const char* text;
        long long seconds;
    } cases[] = {
        {"2026-12-25T19:00:00Z", kWritten},
        {"2026-12-25T19:00:00.250Z", kWritten},
        {"2026-12-26T04:00:00+09:00", kWritten},
        {"2026-12-26T04:00:00+0900", kWritten},
        {"2026-12-25T13:30:00-05:30", kWritten},
        {"2026-13-25T19:00:00Z", -1},
        {"2026-12-25 19:00:00Z", -1},
        {"2026-12-25T19:00:00Zjunk", -1},
        {"2026-12-25T19:00:00+9", -1},
        {"yesterday", -1},
        {"", -1},
    };
    for (const auto& c : cases) EXPECT_EQ(parseIsoTime(c.text), c.seconds) << c.text;
    EXPECT_EQ(parseIsoTime(nullptr), -1);
}

// Compares the complete text, so a changed label, order or padding fails here. Values start in
// column 28, the width of the longest label, the outbox one, with its indent and one blank.
TEST(StatusView, CurrentStatusOfARunningController) {
    // The present time is an argument: 12 seconds after the written time must read as "12 s ago".
    const StatusView v = describeStatus(fixture("running.json"), kWritten + 12, alive4242);
    EXPECT_TRUE(v.current);
    EXPECT_EQ(v.text,
              "vexlon status, updated 2026-12-25T19:00:00Z (12 s ago)\n"
              "  process:                  4242 (running)\n"
              "  door:                     open\n"
              "  door reason:              caller 01012345678\n"
              "  server:                   ok\n"
              "  link:                     up\n"
              "  internet:                 ok\n"
              "  caller-ID port:           /dev/ttyUSB0\n"
              "  outbox (records waiting): 0\n"
              "  calls today:              3\n"
              "  last error:               none\n"
              "  server_ok_at:             2026-12-25T19:00:00Z\n");
}

// A failing server and a waiting outbox are part of the report, not reasons to distrust it: with
// the file 30 seconds old and its process alive, current stays true and no warning appears.
TEST(StatusView, FailingPeersAndNullsReadForAPerson) {
    const StatusView v = describeStatus(fixture("failing.json"), kWritten + 30, alive4242);
    EXPECT_TRUE(v.current);
    EXPECT_NE(v.text.find("  door reason:              none given\n"), std::string::npos) << v.text;
    // The last_ok time is expected with its +09:00 offset, not turned into UTC.
    EXPECT_NE(v.text.find("  server:                   state failing, last_ok 2026-12-25T18:10:00+09:00\n"),
              std::string::npos)
        << v.text;
    EXPECT_NE(v.text.find("  caller-ID port:           none open\n"), std::string::npos) << v.text;
    EXPECT_NE(v.text.find("  outbox (records waiting): 12\n"), std::string::npos) << v.text;
    EXPECT_NE(v.text.find("  last error:               POST https://mgmt.example:8443/CID/schedule.asp: Couldn't "
                          "connect to server\n"),
              std::string::npos)
        << v.text;
    EXPECT_EQ(v.text.find("warning:"), std::string::npos) << v.text;
}

struct AgeCase {
    const char* name;
    long long age;  // seconds since the file was written
    bool (*alive)(long);
    bool current;
    const char* warning;  // "" when none
};

class StatusAge : public ::testing::TestWithParam<AgeCase> {};

TEST_P(StatusAge, StaleOrGoneIsSaid) {
    const AgeCase& c = GetParam();
    const StatusView v = describeStatus(fixture("running.json"), kWritten + c.age, c.alive);
    EXPECT_EQ(v.current, c.current) << v.text;
    std::string warnings;
    std::istringstream lines(v.text);
    // getline drops the line end, so it is put back to match the table. rfind with position 0 is a
    // test for a prefix. The order of the lines is kept, which pins the stale warning before the
    // one about the process.
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("warning:", 0) == 0) warnings += line + "\n";
    EXPECT_EQ(warnings, c.warning);
}

// An age equal to kStatusStaleSeconds still counts as current; one second more does not. That row
// also expects "2 min ago", so a new limit may need a new text. The other ages read 600 s as 10
// min and 10800 s as 3 h.
INSTANTIATE_TEST_SUITE_P(
    Table, StatusAge,
    ::testing::Values(
        AgeCase{"fresh", 0, alive4242, true, ""},
        AgeCase{"atTheLimit", kStatusStaleSeconds, alive4242, true, ""},
        AgeCase{"stale", kStatusStaleSeconds + 1, alive4242, false,
                "warning: stale: last written 2 min ago, though the controller rewrites it at least once a minute\n"},
        AgeCase{"hoursOld", 3 * 3600, alive4242, false,
                "warning: stale: last written 3 h ago, though the controller rewrites it at least once a minute\n"},
        AgeCase{"gone", 5, noneAlive, false,
                "warning: the controller is not running (process 4242 is gone); this is the last status it wrote\n"},
        AgeCase{"staleAndGone", 600, noneAlive, false,
                "warning: stale: last written 10 min ago, though the controller rewrites it at least once a minute\n"
                "warning: the controller is not running (process 4242 is gone); this is the last status it wrote\n"}),
    [](const auto& tp) { return std::string(tp.param.name); });

// A text is accepted only as one complete JSON object: an array, an object cut short, an unquoted
// word and a second object after the first are refused alike, with a single error line and no
// report.
TEST(StatusView, NoStatusIsSaidSo) {
    const char* const texts[] = {"", "[]", "{\"door\": \"open\"", "{\"door\": open}", "not json", "{} {}"};
    for (const char* t : texts) {
        const StatusView v = describeStatus(t, kWritten, alive4242);
        EXPECT_FALSE(v.current) << t;
        EXPECT_EQ(v.text, "error: the status file is not a JSON object\n") << t;
    }
    const StatusView torn = describeStatus(fixture("torn.json"), kWritten, alive4242);
    EXPECT_FALSE(torn.current);
    EXPECT_EQ(torn.text, "error: the status file is not a JSON object\n");
}

// Process 4242 counts as alive here, so the lacking time alone makes the status not current. The
// fields that are present are still printed.
TEST(StatusView, NoTimeMeansNotCurrent) {
    const StatusView v = describeStatus("{\"door\": \"closed\", \"pid\": 4242}", kWritten, alive4242);
    EXPECT_FALSE(v.current);
    EXPECT_NE(v.text.find("warning: the file says no time of its own"), std::string::npos) << v.text;
    EXPECT_NE(v.text.find("  door:                     closed\n"), std::string::npos) << v.text;
}

}  // namespace
