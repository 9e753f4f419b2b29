// The live status: the file's text, the service manager's line, the whole-file
// write that never follows a link, and the setters from several threads.
#include "scratch_dir.h"
#include "function/status.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// A file that cannot be opened gives an empty string, just like an empty file, so callers should
// compare with text that is not empty.
std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Runs the body with TZ set to zone (a POSIX rule: no time-zone files needed).
class ScopedZone {
public:
    // The old value is copied before setenv, which may invalidate the pointer from getenv. The
    // tzset call makes the C library take up the new zone at once.
    explicit ScopedZone(const char* zone) {
        if (const char* old = std::getenv("TZ")) saved_ = old, had_ = true;
        setenv("TZ", zone, 1);
        tzset();
    }
    // An unset TZ and an empty one mean different things, so had_ decides between restoring the
    // text and removing the variable.
    ~ScopedZone() {
        if (had_) setenv("TZ", saved_.c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }

private:
    std::string saved_;
    bool had_ = false;
};

// A scratch directory together with an open descriptor on it, since writeFileWhole takes the
// directory as a descriptor and the file as a bare name. The destructor closes the descriptor and
// then removes the directory.
class TempDir {
public:
    TempDir() : path_(makeScratchDir("status-test")) {
        // A fatal assertion cannot be used in a constructor, so the failure is only recorded here
        // and fd_ stays at -1. A test that needs the directory has to check fd() itself.
        if (path_.empty()) ADD_FAILURE() << "no scratch directory";
        fd_ = path_.empty() ? -1 : open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    ~TempDir() {
        if (fd_ >= 0) close(fd_);
        removeScratchDir(path_);
    }
    const std::string& path() const { return path_; }
    int fd() const { return fd_; }
    std::string file(const char* name) const { return path_ + "/" + name; }

private:
    std::string path_;
    int fd_ = -1;
};

constexpr time_t kMay29 = 1780041789;  // 2026-05-29 08:03:09 UTC

}  // namespace

// POSIX zone rules count hours west of Greenwich, so their sign is the reverse of the ISO offset.
// KST-9 turns 08:03:09 UTC into 17:03:09+09:00, and NST+3:30 turns it into 04:33:09-03:30.
TEST(Status, IsoTimeCarriesTheLocalOffset) {
    const struct {
        const char* zone;
        const char* expected;
    } cases[] = {
        {"UTC0", "2026-05-29T08:03:09+00:00"},
        {"KST-9", "2026-05-29T17:03:09+09:00"},
        {"NST+3:30", "2026-05-29T04:33:09-03:30"},
    };
    for (const auto& c : cases) {
        ScopedZone zone(c.zone);
        EXPECT_EQ(isoTime(kMay29), c.expected) << c.zone;
    }
}

TEST(Status, JsonStringsAreEscaped) {
    const struct {
        std::string text;
        std::string expected;
    } cases[] = {
        {"caller 01012345678", "\"caller 01012345678\""},
        {"a \"quoted\" \\ back", "\"a \\\"quoted\\\" \\\\ back\""},
        {"line\nend\ttab\x01", "\"line\\u000aend\\u0009tab\\u0001\""},
        {"del\x7f", "\"del\\u007f\""},
        {"포트 열기 실패", "\"포트 열기 실패\""},
        {"bad \xff byte", "\"bad \\ufffd byte\""},
        {"cut \xed\x8f", "\"cut \\ufffd\\ufffd\""},
        // Ill-formed UTF-8 from a peer: a surrogate, overlong forms, a code
        // point above U+10FFFF; C1 controls escaped; well-formed kept.
        {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},
        {"\xc0\xaf \xe0\x80\xaf", "\"\\ufffd\\ufffd \\ufffd\\ufffd\\ufffd\""},
        {"\xf4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},
        {"\xc2\x85\xc2\x9b", "\"\\u0085\\u009b\""},
        {"\xc2\xa0\xf4\x8f\xbf\xbf\xef\xbf\xbd", "\"\xc2\xa0\xf4\x8f\xbf\xbf\xef\xbf\xbd\""},
        {"", "\"\""},
    };
    for (const auto& c : cases) EXPECT_EQ(jsonString(c.text), c.expected) << c.text;
}

// The text is compared whole, so the order of the fields, the commas and the closing line end are
// all part of what is fixed here. With the zone at +09:00, a server success 60 seconds before
// 17:03:09 reads 17:02:09, and an error 5 seconds before it reads 17:03:04.
TEST(Status, FileTextShowsEveryField) {
    ScopedZone zone("KST-9");
    StatusState s;
    s.doorOpen = true;
    s.doorReason = "caller 01012345678";
    s.server = 1;
    s.serverOkAt = kMay29 - 60;
    s.linkUp = true;
    s.internetOk = true;
    s.cidPort = "/dev/ttyUSB0";
    s.outbox = 3;
    s.callsToday = 12;
    s.lastError = "POST https://mgmt.example:443/CID/schedule.asp (Timeout was reached)";
    s.lastErrorAt = kMay29 - 5;
    EXPECT_EQ(statusJson(s, kMay29, 4242),
              "{\n"
              "  \"door\": \"open\",\n"
              "  \"door_reason\": \"caller 01012345678\",\n"
              "  \"server\": \"ok\",\n"
              "  \"server_last_ok\": \"2026-05-29T17:02:09+09:00\",\n"
              "  \"link\": \"up\",\n"
              "  \"internet\": \"ok\",\n"
              "  \"caller_id_port\": \"/dev/ttyUSB0\",\n"
              "  \"outbox\": 3,\n"
              "  \"calls_today\": 12,\n"
              "  \"last_error\": \"POST https://mgmt.example:443/CID/schedule.asp (Timeout was reached)\",\n"
              "  \"last_error_at\": \"2026-05-29T17:03:04+09:00\",\n"
              "  \"updated\": \"2026-05-29T17:03:09+09:00\",\n"
              "  \"pid\": 4242\n"
              "}\n");

    // At start: nothing known yet, no port, no error.
    const std::string fresh = statusJson(StatusState{}, kMay29, 1);
    // Values that are not known yet are written as null rather than left out, so a reader finds
    // the same fields from the first write on. The server starts as "unknown", which is distinct
    // from both 1 (ok) and 0 (failing).
    for (const char* field : {"\"door\": \"closed\"", "\"door_reason\": \"start\"", "\"server\": \"unknown\"",
                              "\"server_last_ok\": null", "\"link\": \"down\"", "\"internet\": \"ok\"",
                              "\"caller_id_port\": null", "\"outbox\": 0", "\"calls_today\": 0",
                              "\"last_error\": null", "\"last_error_at\": null"})
        EXPECT_NE(fresh.find(field), std::string::npos) << field << "\n" << fresh;
}

// The last error is cut at 60 bytes and marked with "...", without splitting a character: after 59
// x's, a three-byte Korean character would cross the limit, so it is dropped whole and 59 x's
// remain.
TEST(Status, ServiceManagerLineIsOneShortLine) {
    StatusState base;
    base.server = 1;
    base.linkUp = true;
    base.cidPort = "/dev/ttyUSB0";
    const struct {
        const char* name;
        // Applied to a fresh copy of base, so a case states only what differs from a healthy
        // controller and cannot affect the next one.
        std::function<void(StatusState&)> change;
        std::string expected;
    } cases[] = {
        {"healthy", [](StatusState&) {},
         "door closed (start), server ok, link up, internet ok, caller-ID /dev/ttyUSB0, outbox 0, calls today 0"},
        {"fail-open",
         [](StatusState& s) {
             s.doorOpen = true;
             s.doorReason = "internet unreachable";
             s.internetOk = false;
             s.server = 0;
             s.linkUp = false;
             s.cidPort.clear();
             s.outbox = 2;
             s.callsToday = 5;
         },
         "door open (internet unreachable), server failing, link down, internet down, caller-ID none, outbox 2, "
         "calls today 5"},
        {"error with a line end", [](StatusState& s) { s.lastError = "link to 10.0.0.1:7891 lost:\nreset"; },
         "door closed (start), server ok, link up, internet ok, caller-ID /dev/ttyUSB0, outbox 0, calls today 0, "
         "last error: link to 10.0.0.1:7891 lost:\\nreset"},
        {"text from a peer, checked and escaped",
         [](StatusState& s) {
             s.lastError = "POST https://h\xed\xa0\x80/\xc0\xaf\xf4\x90\x80\x80 \x1b[2J\xc2\x9b";
             // A raw carriage return could move a terminal back to the start of the line and let
             // "warning: forged" stand there as a message of its own; it has to come out as the
             // two characters \r.
             s.doorReason = "caller\rwarning: forged";
         },
         "door closed (caller\\rwarning: forged), server ok, link up, internet ok, caller-ID /dev/ttyUSB0, "
         "outbox 0, calls today 0, last error: POST https://h\uFFFD\uFFFD\uFFFD/\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD "
         "\\x1b[2J\\u009b"},
        {"long error is cut", [](StatusState& s) { s.lastError = std::string(100, 'x'); },
         "door closed (start), server ok, link up, internet ok, caller-ID /dev/ttyUSB0, outbox 0, calls today 0, "
         "last error: " + std::string(60, 'x') + "..."},
        {"cut never splits a character",
         [](StatusState& s) { s.lastError = std::string(59, 'x') + "실패 and more text after it"; },
         "door closed (start), server ok, link up, internet ok, caller-ID /dev/ttyUSB0, outbox 0, calls today 0, "
         "last error: " + std::string(59, 'x') + "..."},
        {"failed start says only why, whole",
         [](StatusState& s) {
             // Once startFailed is set, the line leaves out the last error and all live states.
             // The reason is not cut at 60 bytes, and its line end turns into a space instead of
             // the \n shown for an ordinary error.
             s.lastError = "request failed: x";
             s.startFailed = "GPIO chip gpiochip9 cannot be opened (No such file or directory); set [GPIO] chip in "
                             "/var/lib/vexlon/config.ini\nto a chip";
         },
         "start failed: GPIO chip gpiochip9 cannot be opened (No such file or directory); set [GPIO] chip in "
         "/var/lib/vexlon/config.ini to a chip"},
    };
    for (const auto& c : cases) {
        StatusState s = base;
        c.change(s);
        const std::string line = statusLine(s);
        EXPECT_EQ(line, c.expected) << c.name;
        EXPECT_EQ(line.find('\n'), std::string::npos) << c.name;
    }
}

TEST(Status, FileIsReplacedWholeAndLinksAreNotFollowed) {
    TempDir d;
    ASSERT_GE(d.fd(), 0);
    const std::string target = d.file("status.json");
    ASSERT_EQ(writeFileWhole(d.fd(), "status.json", "first\n"), 0);
    EXPECT_EQ(readAll(target), "first\n");
    ASSERT_EQ(writeFileWhole(d.fd(), "status.json", "second\n"), 0);
    EXPECT_EQ(readAll(target), "second\n");

    // A link put at the name, or at the temporary name, is replaced or
    // removed; the file it points to keeps its content.
    const std::string victim = d.file("victim");
    std::ofstream(victim) << "precious\n";
    // The two places fail in different ways: a link at the final name could send the new text into
    // the victim, and so could one at the temporary name, which the write passes through first.
    for (const char* at : {"status.json", ".status.json.tmp"}) {
        // symlink refuses a name that exists, so the file from the write before has to go. In the
        // second round nothing stands at the temporary name, and the failed unlink does no harm.
        unlink(d.file(at).c_str());
        ASSERT_EQ(symlink(victim.c_str(), d.file(at).c_str()), 0) << at;
        ASSERT_EQ(writeFileWhole(d.fd(), "status.json", std::string("after link at ") + at + "\n"), 0) << at;
        EXPECT_EQ(readAll(victim), "precious\n") << at;
        // lstat looks at the name itself. A plain stat would follow a surviving link and report
        // the victim, which is a regular file too, so the check would pass wrongly.
        struct stat st;
        ASSERT_EQ(lstat(target.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode)) << at;
        EXPECT_EQ(readAll(target), std::string("after link at ") + at + "\n");
    }
    // No temporary file is left behind.
    EXPECT_NE(access(d.file(".status.json.tmp").c_str(), F_OK), 0);
    // A leftover regular temporary file from a crash does not stop the write.
    std::ofstream(d.file(".status.json.tmp")) << "torn";
    // The old "torn" text must neither block the write nor end up in the result.
    ASSERT_EQ(writeFileWhole(d.fd(), "status.json", "third\n"), 0);
    EXPECT_EQ(readAll(target), "third\n");
    // Failure comes back as the errno value itself rather than as -1, so a bad directory
    // descriptor gives EBADF.
    EXPECT_EQ(writeFileWhole(-1, "status.json", "x"), EBADF);
    // A directory in the way of the name: the write fails and says why.
    ASSERT_EQ(mkdir(d.file("blocked.json").c_str(), 0755), 0);
    // A regular file cannot take the place of a directory. The failed write also has to remove its
    // temporary file, which the next check looks for.
    EXPECT_NE(writeFileWhole(d.fd(), "blocked.json", "x"), 0);
    EXPECT_NE(access(d.file(".blocked.json.tmp").c_str(), F_OK), 0);
}

// The setters work on one record for the whole process, which outlives a single test. The checks
// therefore set a known state first or compare with a value read beforehand.
TEST(Status, SettersChangeTheRecord) {
    statusDoor(false, "opening time over");
    // Replaces only the reason, and only while the door is closed. With the door held open, the
    // same call below must leave "schedule (weekly plan)" in place, since that still explains why
    // it is open.
    statusDoorStaysClosed("caller 01099998888 barred");
    EXPECT_FALSE(statusNow().doorOpen);
    EXPECT_EQ(statusNow().doorReason, "caller 01099998888 barred");
    statusDoor(true, "schedule (weekly plan)");
    // A barred caller while the door is held open leaves the reason alone.
    statusDoorStaysClosed("caller 01099998888 barred");
    EXPECT_TRUE(statusNow().doorOpen);
    EXPECT_EQ(statusNow().doorReason, "schedule (weekly plan)");

    // Taken before the setters run, so a success time that was never updated would show up as
    // older than this.
    const time_t before = time(nullptr);
    statusServer(false);
    EXPECT_EQ(statusNow().server, 0);
    statusServer(true);
    EXPECT_EQ(statusNow().server, 1);
    EXPECT_GE(statusNow().serverOkAt, before);

    statusCidPort("/dev/ttyUSB0");
    EXPECT_EQ(statusNow().cidPort, "/dev/ttyUSB0");
    // A null port means that none is open. It is stored as an empty string, which the status line
    // then shows as "none".
    statusCidPort(nullptr);
    EXPECT_EQ(statusNow().cidPort, "");

    // Other tests in the same process may already have counted calls, so only the increase of two
    // is checked.
    const int calls = statusNow().callsToday;
    statusCall();
    statusCall();
    EXPECT_EQ(statusNow().callsToday, calls + 2);
    EXPECT_EQ(statusNow().callsDay, localDay(time(nullptr)));

    statusError("first");
    statusError("second");
    EXPECT_EQ(statusNow().lastError, "second");
}

TEST(Status, WriterKeepsTheFileCurrentAndSettersRaceSafely) {
    TempDir d;
    // The variable may hold several directories separated by colons, as systemd sets it. The
    // status file is expected in the first one; the second does not exist and must not matter. It
    // is set before the writer starts and removed after it has stopped, because changing the
    // environment while other threads run is not safe.
    ASSERT_EQ(setenv("RUNTIME_DIRECTORY", (d.path() + ":/nonexistent").c_str(), 1), 0);
    statusDoor(false, "start");
    statusStart();
    const std::string file = d.file("status.json");
    // Read without waiting: the first file must already be in place when statusStart returns.
    EXPECT_NE(readAll(file).find("\"pid\": " + std::to_string(getpid())), std::string::npos);

    // Setters on several threads at once, as the door, link and reader do.
    std::vector<std::thread> threads;
    // Each thread has a setter to itself, so the final outbox count and error are known in spite
    // of the race: the last round has i at 199. Two threads on one setter would make the end state
    // depend on timing.
    for (int t = 0; t < 4; ++t) {
        // t is captured by value, because the loop goes on changing it while the threads run.
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i) {
                switch (t) {
                case 0: statusDoor(i % 2 == 0, "caller " + std::to_string(i)); break;
                case 1: statusLink(i % 2 == 0); break;
                case 2: statusOutbox(static_cast<size_t>(i)); break;
                default: statusError("error " + std::to_string(i)); break;
                }
            }
        });
    }
    // Joining first makes "manual command" the last change of all. A file that shows this reason
    // must therefore also show outbox 199 and error 199, which the checks below rely on.
    for (auto& th : threads) th.join();
    statusDoor(true, "manual command");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::string text;
    // The writer works on its own time, so the file is polled every 20 ms and the loop ends as
    // soon as the reason appears. After 10 seconds the checks run on the last text read and print
    // it.
    while (std::chrono::steady_clock::now() < deadline) {
        text = readAll(file);
        if (text.find("\"door_reason\": \"manual command\"") != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_NE(text.find("\"door\": \"open\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"door_reason\": \"manual command\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"outbox\": 199"), std::string::npos) << text;
    EXPECT_NE(text.find("\"last_error\": \"error 199\""), std::string::npos) << text;

    // The stop writes the last state before the writer ends.
    statusOutbox(7);
    // Nothing is polled after this call: it has to return only once the outbox count of 7 is in
    // the file.
    statusStop();
    EXPECT_NE(readAll(file).find("\"outbox\": 7"), std::string::npos);
    unsetenv("RUNTIME_DIRECTORY");
}
