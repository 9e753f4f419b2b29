// `vexlon --status` read back for a person, from fixture status files.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "scratch_dir.h"
#include "vexlon/statusView.h"

namespace {

// Reads a file from the status test data, whose directory is a string literal joined at compile
// time. A missing file sets the fail bit, so neither good() nor eof() holds and the test fails
// with the name of the fixture.
std::string fixture(const char* name) {
    std::ifstream in(std::string(VEXLON_TEST_DATA "/status/") + name);
    std::ostringstream text;
    text << in.rdbuf();
    EXPECT_TRUE(in.good() || in.eof()) << name;
    return text.str();
}

bool alive4242(long pid) { return pid == 4242; }
bool noneAlive(long) { return false; }

// 2026-12-25T19:00:00Z, the time both fixtures were written.
const long long kWritten = 1798225200;

// The accepted forms all name one instant: 04:00 on the 26th at +09:00 and 13:30 on the 25th at
// -05:30 are both 19:00 UTC, and a fraction of a second is dropped. Everything else gives -1:
// month 13, a space in place of the T, text after the end, a short offset, or no text.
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

// The current time is passed in, so the age is fixed at 12 seconds. The last line shows that a
// member without a label of its own is still printed, under its own name and in the same column.
TEST(StatusView, CurrentStatusOfARunningController) {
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

// A server given as an object is flattened into "state failing, last_ok ..." on one line, and null
// values become words such as "none given". A failing server alone brings no warning, since the
// status itself is recent and its process is alive.
TEST(StatusView, FailingPeersAndNullsReadForAPerson) {
    const StatusView v = describeStatus(fixture("failing.json"), kWritten + 30, alive4242);
    EXPECT_TRUE(v.current);
    EXPECT_NE(v.text.find("  door reason:              none given\n"), std::string::npos) << v.text;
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

// Time since the last write and the life of the process are judged separately, so a case sets both
// and names the exact warnings expected.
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
    // The file stays the same and only the clock moves, so a difference between cases comes from
    // the age or from the process check.
    const StatusView v = describeStatus(fixture("running.json"), kWritten + c.age, c.alive);
    EXPECT_EQ(v.current, c.current) << v.text;
    std::string warnings;
    std::istringstream lines(v.text);
    // Keeps just the lines that begin with "warning:" and puts back the line end that getline
    // removes, so their text, number and order can be compared at once.
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("warning:", 0) == 0) warnings += line + "\n";
    EXPECT_EQ(warnings, c.warning);
}

// The limit itself still counts as current; one second more is stale. Ages read in whole units, so
// 600 seconds is "10 min" and 3 * 3600 is "3 h". When both faults hold, both warnings appear, the
// stale one first.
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

TEST(StatusView, NoStatusIsSaidSo) {
    // Besides cut and foreign text, this covers valid JSON that is not an object, a bare word as a
    // value, and a second object after the first. All give the same single line and no partial
    // status.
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

// Without a time the age cannot be judged, so even a living process does not make the status
// current. The fields that are there are still shown below the warning.
TEST(StatusView, NoTimeMeansNotCurrent) {
    const StatusView v = describeStatus("{\"door\": \"closed\", \"pid\": 4242}", kWritten, alive4242);
    EXPECT_FALSE(v.current);
    EXPECT_NE(v.text.find("warning: the file says no time of its own"), std::string::npos) << v.text;
    EXPECT_NE(v.text.find("  door:                     closed\n"), std::string::npos) << v.text;
}

}  // namespace

namespace {

// A planted status file forges nothing on the operator's terminal: every
// text of it is shown escaped, a control character or an ill-formed byte
// never raw.
TEST(StatusView, PlantedTextsAreShownEscaped) {
    // The door reason hides its controls behind JSON escapes, which become real characters only on
    // parsing, while the last error also carries raw bytes. The literal is split after \x9b
    // because a hex escape would otherwise swallow the "31" that follows.
    const std::string planted =
        "{\"door\": \"open\", \"door_reason\": \"caller\\nwarning: forged\\r\\u001b[2J\", "
        "\"last_error\": \"a\\tb\\u0007 \xc2\x9b" "31m \xed\xa0\x80 \xff\", "
        "\"x\\ny\": {\"k\\b\": \"v\\f\"}, \"updated\": \"2026-12-25T19:00:00Z\", \"pid\": 4242}";
    const StatusView v = describeStatus(planted, kWritten + 1, alive4242);
    // Read as unsigned char, since with a signed char the bytes of UTF-8 text would be negative
    // and fail the comparison with 0x20.
    for (unsigned char c : v.text) EXPECT_TRUE(c == '\n' || (c >= 0x20 && c != 0x7f)) << static_cast<int>(c);
    // The loop above lets this pair through, as both bytes lie above 0x20, yet together they
    // encode a C1 control that some terminals obey.
    EXPECT_EQ(v.text.find("\xc2\x9b"), std::string::npos);
    EXPECT_EQ(v.text.find("\nwarning: forged"), std::string::npos) << v.text;
    EXPECT_NE(v.text.find("  door reason:              caller\\nwarning: forged\\r?[2J\n"), std::string::npos)
        << v.text;
    EXPECT_NE(v.text.find("  last error:               a\\tb? \\u009b31m \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd "
                          "\xef\xbf\xbd\n"),
              std::string::npos)
        << v.text;
    // The names of members are escaped like their values: a line end in a name would otherwise
    // start a line of its own in the output.
    EXPECT_NE(v.text.find("  x\\ny:                     k\\x08 v\\x0c\n"), std::string::npos) << v.text;
}

struct DocumentCase {
    const char* name;
    std::string text;
    std::string fault;  // empty: a whole status file
};

class StatusDocument : public ::testing::TestWithParam<DocumentCase> {};

TEST_P(StatusDocument, OnlyAWholeStatusFileIsOne) {
    // The fault is a phrase that can follow a file name in a message; an empty one means the text
    // may be shown as a status file.
    EXPECT_EQ(statusDocumentFault(GetParam().text), GetParam().fault);
}

// The least that is accepted: a door, a time and a pid, here with a closing line end.
const std::string kWhole = "{\"door\": \"open\", \"updated\": \"2026-12-25T19:00:00Z\", \"pid\": 4242}\n";

// The table also fixes which fault is named when several apply. Zero bytes are reported as control
// characters and not as bad JSON, and an object with none of the three members is faulted for its
// time. A pid of 0 counts as none.
INSTANTIATE_TEST_SUITE_P(
    Files, StatusDocument,
    ::testing::Values(
        DocumentCase{"Written", fixture("running.json"), ""},
        DocumentCase{"Least", kWhole, ""},
        DocumentCase{"Empty", "", "it is empty"},
        DocumentCase{"ZeroFilled", std::string(4096, '\0'), "it holds a raw control character"},
        DocumentCase{"Cut", fixture("running.json").substr(0, 90), "it is not a JSON object"},
        DocumentCase{"Torn", fixture("torn.json"), "it is not a JSON object"},
        DocumentCase{"Array", "[" + kWhole + "]", "it is not a JSON object"},
        DocumentCase{"IllFormedUtf8", "{\"door\": \"\xed\xa0\x80\", \"updated\": \"2026-12-25T19:00:00Z\", \"pid\": 1}",
                     "it is not UTF-8"},
        DocumentCase{"RawC1", "{\"door\": \"\xc2\x9b\", \"updated\": \"2026-12-25T19:00:00Z\", \"pid\": 1}",
                     "it holds a raw control character"},
        DocumentCase{"RawEscape", "{\"door\": \"\x1b[2J\", \"updated\": \"2026-12-25T19:00:00Z\", \"pid\": 1}",
                     "it holds a raw control character"},
        DocumentCase{"NoTime", "{\"door\": \"open\", \"pid\": 4242}", "it has no \"updated\" time"},
        DocumentCase{"NoPid", "{\"door\": \"open\", \"updated\": \"2026-12-25T19:00:00Z\", \"pid\": 0}",
                     "it has no \"pid\""},
        DocumentCase{"NoDoor", "{\"updated\": \"2026-12-25T19:00:00Z\", \"pid\": 4242}", "it has no \"door\""},
        DocumentCase{"SomeOtherJson", "{\"passwd\": \"root:x:0:0\"}", "it has no \"updated\" time"}),
    [](const auto& tp) { return std::string(tp.param.name); });

// What runStatusView does with what stands at the name: the run's output,
// error and status.
struct ViewRun {
    std::string out, err;
    int status;
};

// Points RUNTIME_DIRECTORY at a scratch directory, so that runStatusView reads whatever a test
// puts at file(). The earlier value is restored afterwards, or the variable removed if there was
// none.
class StatusFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = makeScratchDir("vexlon-status-view");
        const char* was = std::getenv("RUNTIME_DIRECTORY");
        hadRuntime_ = was != nullptr;
        // Copied before setenv, after which the pointer from getenv may no longer be valid.
        if (was) savedRuntime_ = was;
        setenv("RUNTIME_DIRECTORY", dir_.c_str(), 1);
    }
    void TearDown() override {
        if (hadRuntime_) setenv("RUNTIME_DIRECTORY", savedRuntime_.c_str(), 1);
        else unsetenv("RUNTIME_DIRECTORY");
        removeScratchDir(dir_);
    }
    std::string file() const { return dir_ + "/status.json"; }
    // GoogleTest allows one capture per stream at a time, so both are ended here on each run and
    // the next call can start afresh.
    ViewRun run(bool json) {
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        ViewRun r;
        r.status = runStatusView(json);
        // The C library may still hold printed text in its buffer; flushing brings it into the
        // capture before that is read.
        std::fflush(stdout);
        r.out = ::testing::internal::GetCapturedStdout();
        r.err = ::testing::internal::GetCapturedStderr();
        return r;
    }
    std::string dir_, savedRuntime_;
    bool hadRuntime_ = false;
};

// Only a regular file is read: a link to another file, a FIFO (no writer
// ever comes) or a device at the name is refused at once, unread.
TEST_F(StatusFileTest, OnlyARegularFileIsRead) {
    // The target of the link. Neither its content nor its path, which also holds the word
    // "secret", may appear in the error text.
    const std::string secret = dir_ + "/secret";
    std::ofstream(secret) << "root:x:0:0:secret\n";
    const struct {
        const char* name;
        // Puts one kind of object at the status name and returns 0 on success, as the system calls
        // do.
        std::function<int()> make;
        const char* why;
    } cases[] = {
        {"link", [&] { return symlink(secret.c_str(), file().c_str()); }, "it is a symbolic link, not a status file"},
        {"fifo", [&] { return mkfifo(file().c_str(), 0644); }, "it is not a regular file"},
        {"device", [&] { return mknod(file().c_str(), S_IFCHR | 0644, makedev(1, 5)); }, "it is not a regular file"},
        {"directory", [&] { return mkdir(file().c_str(), 0755); }, "it is not a regular file"},
    };
    for (const auto& c : cases) {
        // An object that cannot be made counts as a failure, not as a skipped case; making a
        // device node usually needs root. The loop then goes on, so the other kinds are still
        // tested.
        if (c.make() != 0) {
            ADD_FAILURE() << c.name << ": " << std::strerror(errno);
            continue;
        }
        for (bool json : {false, true}) {
            const auto start = std::chrono::steady_clock::now();
            const ViewRun r = run(json);
            // A plain open of a FIFO for reading waits for a writer, and none ever comes here. The
            // limit shows that the refusal does not depend on one.
            EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << c.name;
            EXPECT_EQ(r.status, 1) << c.name;
            EXPECT_EQ(r.out, "") << c.name;
            EXPECT_NE(r.err.find(c.why), std::string::npos) << c.name << ": " << r.err;
            EXPECT_EQ(r.err.find("secret"), std::string::npos) << c.name;
        }
        // The name has to be free again, or the next make fails because it exists. For a link,
        // this removes the link and leaves its target alone.
        std::remove(file().c_str());
        rmdir(file().c_str());
    }
    // Too large to be a status file.
    std::ofstream(file()) << std::string(65 * 1024, ' ') << kWhole;
    // The 65 KiB of spaces are followed by a complete status object, and leading spaces are legal
    // in JSON, so the size is the only ground for refusing it.
    EXPECT_NE(run(false).err.find("larger than 64 KiB"), std::string::npos);
}

// --json prints the file as it stands only when it is a whole status file.
TEST_F(StatusFileTest, JsonIsPrintedOnlyWhenItIsAStatusFile) {
    // An empty file, one full of zero bytes, one cut after 30 bytes and one with raw terminal
    // controls: each must leave stdout empty, so a program reading the output never receives part
    // of a status.
    for (const std::string& text : {std::string(), std::string(512, '\0'), kWhole.substr(0, 30),
                                    std::string("{\"door\": \"\x1b]0;owned\x07\", \"pid\": 1}")}) {
        // The unnamed stream closes at the end of the statement, so the text is in the file before
        // run reads it.
        std::ofstream(file(), std::ios::binary | std::ios::trunc) << text;
        const ViewRun r = run(true);
        EXPECT_EQ(r.status, 1) << text;
        EXPECT_EQ(r.out, "") << text;
        // Searching backwards from position 0 can match only at the start, so this requires the
        // message to begin with the program name, the path and the phrase.
        EXPECT_EQ(r.err.rfind("vexlon: " + file() + " is not a whole status file: ", 0), 0u) << r.err;
    }
    std::ofstream(file(), std::ios::trunc) << kWhole;
    const ViewRun r = run(true);
    EXPECT_EQ(r.status, 0) << r.err;
    // Accepted text is passed on byte for byte, with its closing line end and without being
    // formatted again.
    EXPECT_EQ(r.out, kWhole);
}

}  // namespace
