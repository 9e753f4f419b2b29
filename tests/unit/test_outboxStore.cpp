// The outbox store: records kept on disk across restarts, repaired after a torn
// write, bounded, drained oldest first with each record removed only after it
// was taken, and safe to use from several threads at once.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "outbox_test_support.h"
#include "serverDB/outboxStore.h"
#include "serverdb_test_support.h"

namespace {

TEST(OutboxFormatTest, CrcIsZlibsCrc32) {
    // 0xCBF43926 is the published check value of CRC-32 for these nine digits. A different CRC
    // would make records already on disk fail their check.
    EXPECT_EQ(outboxCrc32("123456789", 9), 0xCBF43926u);
    EXPECT_EQ(outboxCrc32("", 0), 0u);
}

// A line is '+', the kind, a space, eight hex digits of CRC, a space, the escaped data and a line
// feed. The line feed ends a record, so one inside the data has to be escaped, and the backslash
// too, or reading back would be ambiguous.
TEST(OutboxFormatTest, LineEscapesWhatWouldBreakIt) {
    struct Case {
        std::string data, line;
    } cases[] = {
        {"f1=a&f2=2026-05-29%2017:00:00", "f1=a&f2=2026-05-29%2017:00:00"},
        {"a\nb\rc", "a\\nb\\rc"},
        {"back\\slash", "back\\\\slash"},
        {"tab\there\x01", "tab\\x09here\\x01"},
        {"with space", "with space"},
        {"", ""},
    };
    for (const Case& c : cases) {
        const std::string line = outboxLine(7, c.data);
        char crc[9];
        // The CRC covers the kind and the escaped text but not the leading sign, so that sign can
        // change on disk without making the checksum wrong.
        const std::string covered = "7 " + c.line;
        std::snprintf(crc, sizeof crc, "%08x", outboxCrc32(covered.data(), covered.size()));
        EXPECT_EQ(line, "+7 " + std::string(crc) + " " + c.line + "\n") << c.data;
    }
}

// The status decides, not the transfer code alone: a timeout with status 200 counts as delivered,
// a timeout with 502 does not, and status 0 means that no reply came. A 404 counts too, since the
// server did answer.
TEST(OutboxFormatTest, DeliveredMeansAStatusBelow500) {
    struct Case {
        CURLcode res;
        long status;
        bool delivered;
    } cases[] = {
        {CURLE_OK, 200, true},
        {CURLE_OK, 404, true},
        {CURLE_OK, 302, true},
        {CURLE_OK, 499, true},
        {CURLE_OK, 500, false},
        {CURLE_OK, 503, false},
        {CURLE_COULDNT_CONNECT, 0, false},
        {CURLE_OPERATION_TIMEDOUT, 0, false},
        {CURLE_SSL_CONNECT_ERROR, 0, false},
        {CURLE_PEER_FAILED_VERIFICATION, 0, false},
        // The reply's status came; only its body was refused or cut.
        {CURLE_WRITE_ERROR, 200, true},
        {CURLE_OPERATION_TIMEDOUT, 200, true},
        {CURLE_OPERATION_TIMEDOUT, 502, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(outboxDelivered(c.res, c.status), c.delivered) << c.res << " " << c.status;
    for (int kind = 0; kind < 10; ++kind) EXPECT_EQ(outboxKeepsKind(kind), kind == 5 || kind == 7);
}

TEST_F(OutboxTest, RecordsSurviveARestartInOrder) {
    // The second record holds a line feed and a backslash, so it comes back intact only if
    // escaping and unescaping are exact inverses.
    const std::vector<std::string> sent = {"f1=1&f2=2026-05-29%2017:00:00", "odd\nline\\x", "f1=3"};
    {
        // The inner scope destroys this box before the file is opened again, which stands for a
        // restart: what the second box finds can only come from the disk.
        Outbox box(path_, 100);
        EXPECT_EQ(box.load(), 0u);
        EXPECT_FALSE(std::ifstream(path_).good()) << "nothing kept, no file";
        ASSERT_TRUE(box.add(7, sent[0].c_str()));
        ASSERT_TRUE(box.add(5, sent[1].c_str()));
        ASSERT_TRUE(box.add(7, sent[2].c_str()));
        EXPECT_EQ(box.size(), 3u);
    }
    Outbox again(path_, 100);
    EXPECT_EQ(again.load(), 3u);
    EXPECT_EQ(datas(again), sent);
    std::vector<int> kinds;
    for (const OutboxRecord& r : again.records()) kinds.push_back(r.kind);
    EXPECT_EQ(kinds, (std::vector<int>{7, 5, 7}));
}

TEST_F(OutboxTest, TornAndDamagedLinesAreIgnored) {
    const std::string a = outboxLine(7, "f1=a"), b = outboxLine(5, "f1=b"), c = outboxLine(7, "f1=c");
    std::string badCrc = b;
    // In "+5 " plus the CRC, index 3 is the first CRC digit and index 4 the second. Swapping '0'
    // for '1', or anything else for '0', makes sure that the digit really changes.
    badCrc[4] = badCrc[4] == '0' ? '1' : '0';
    std::string sent = a;
    // Only the sign changes, from '+' to '-'. The CRC still matches, so it is the sign alone that
    // makes load() pass over this record.
    sent[0] = '-';
    // A line as written, from its on-disk text, with a matching CRC.
    auto raw = [](const std::string& escaped) {
        // Built by hand and not with outboxLine(), which would escape the backslashes again. With
        // a valid CRC, a broken escape can be refused only by the unescaping itself.
        const std::string covered = "7 " + escaped;
        char crc[9];
        std::snprintf(crc, sizeof crc, "%08x", outboxCrc32(covered.data(), covered.size()));
        return "+7 " + std::string(crc) + " " + escaped + "\n";
    };
    // A record counts only with its line feed: the second case holds every other byte of c and is
    // still dropped. Damage in the middle costs just that line, so c survives after badCrc. The
    // text \x00 is refused as an escape, while \x41 reads as 'A', so "p\x41\n" gives "pA" and a
    // line feed.
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> left;
    } cases[] = {
        {"cut mid-record", a + b + c.substr(0, c.size() / 2), {"f1=a", "f1=b"}},
        {"cut before its line feed", a + c.substr(0, c.size() - 1), {"f1=a"}},
        {"only a torn line", c.substr(0, 5), {}},
        {"zeros after a power cut", a + std::string(40, '\0'), {"f1=a"}},
        {"wrong crc", a + badCrc + c, {"f1=a", "f1=c"}},
        {"a kind that is not history", a + outboxLine(0, "f1=1&f2=0001") + c, {"f1=a", "f1=c"}},
        {"broken escape", a + raw("x\\q") + raw("x\\x4") + raw("x\\x00") + c, {"f1=a", "f1=c"}},
        {"escapes as written", raw("p\\x41\\n"), {"pA\n"}},
        {"short line", "+7\n" + c, {"f1=c"}},
        {"marked sent", sent + b, {"f1=b"}},
    };
    for (const Case& k : cases) {
        writeFile(k.text);
        {
            Outbox box(path_, 100);
            EXPECT_EQ(box.load(), k.left.size()) << k.name;
            EXPECT_EQ(datas(box), k.left) << k.name;
            // A record added after the repair is a line of its own.
            ASSERT_TRUE(box.add(7, "f1=new")) << k.name;
        }
        // Reading once more shows that the repair and the new record both reached the disk, not
        // just the memory of the first box.
        Outbox reread(path_, 100);
        std::vector<std::string> want = k.left;
        want.push_back("f1=new");
        EXPECT_EQ(reread.load(), want.size()) << k.name;
        EXPECT_EQ(datas(reread), want) << k.name;
    }
}

TEST_F(OutboxTest, AFullOutboxDropsTheOldest) {
    {
        Outbox box(path_, 3);
        // With a bound of 3, the fourth add drops "f1=1" and the fifth drops "f1=2". An add that
        // pushes out an old record still reports success.
        for (const char* d : {"f1=1", "f1=2", "f1=3", "f1=4", "f1=5"}) ASSERT_TRUE(box.add(7, d));
        EXPECT_EQ(datas(box), (std::vector<std::string>{"f1=3", "f1=4", "f1=5"}));
    }
    {
        Outbox reread(path_, 3);
        EXPECT_EQ(reread.load(), 3u);
        EXPECT_EQ(datas(reread), (std::vector<std::string>{"f1=3", "f1=4", "f1=5"}));
    }
    // A smaller bound at the next start keeps the newest.
    Outbox smaller(path_, 2);
    EXPECT_EQ(smaller.load(), 2u);
    EXPECT_EQ(datas(smaller), (std::vector<std::string>{"f1=4", "f1=5"}));
    // A bound of 0 keeps nothing.
    Outbox none(path_ + "-none", 0);
    // With no room at all the add reports failure, unlike the adds above that made room by
    // dropping the oldest.
    EXPECT_FALSE(none.add(7, "f1=1"));
    EXPECT_EQ(none.size(), 0u);
}

TEST_F(OutboxTest, WhatIsNotARegularFileOfItsOwnIsLeftAlone) {
    const std::string victim = dir_ + "/victim";
    // The victim holds a well-formed record on purpose: if the outbox followed a link to it,
    // load() would return 1 and the test would notice.
    const std::string victimText = "not the outbox's\n" + outboxLine(7, "f1=victim");
    struct Case {
        const char* name;
        std::function<bool()> place;  // false: cannot be made here (skipped)
        const char* said;
    } cases[] = {
        {"link to a file", [&] { return symlink(victim.c_str(), path_.c_str()) == 0; }, "is a symbolic link"},
        {"link to /dev/zero", [&] { return symlink("/dev/zero", path_.c_str()) == 0; }, "is a symbolic link"},
        {"dangling link", [&] { return symlink((dir_ + "/nowhere").c_str(), path_.c_str()) == 0; },
         "is a symbolic link"},
        {"directory", [&] { return mkdir(path_.c_str(), 0700) == 0; }, "is a directory"},
        {"FIFO", [&] { return mkfifo(path_.c_str(), 0600) == 0; }, "is a FIFO"},
        {"hard link", [&] { return link(victim.c_str(), path_.c_str()) == 0; },
         "is a file with other names (hard links)"},
        {"device node like /dev/zero", [&] { return mknod(path_.c_str(), S_IFCHR | 0600, makedev(1, 5)) == 0; },
         "is a character device"},
    };
    for (const Case& c : cases) {
        std::ofstream(victim, std::ios::binary | std::ios::trunc) << victimText;
        // Making a device node normally needs privileges, so for an ordinary user mknod fails and
        // that case is skipped instead of failing the test.
        if (!c.place()) {
            std::printf("skipped: %s cannot be made here (%s)\n", c.name, std::strerror(errno));
            continue;
        }
        struct stat before {};
        // lstat looks at the name itself. stat would follow a link, and fail on the dangling one.
        ASSERT_EQ(lstat(path_.c_str(), &before), 0) << c.name;
        ::testing::internal::CaptureStderr();
        {
            Outbox box(path_, 100);
            EXPECT_EQ(box.load(), 0u) << c.name;
            EXPECT_FALSE(box.add(7, "f1=1")) << c.name;
            EXPECT_FALSE(box.add(5, "f1=2")) << c.name;
            EXPECT_EQ(box.size(), 0u) << c.name;
        }
        const std::string err = ::testing::internal::GetCapturedStderr();
        // One load and two adds were turned away, yet the notice is expected exactly once, so it
        // must not be repeated per call.
        EXPECT_EQ(err, "outbox: " + path_ + " " + c.said + "; it is left alone and no record is kept in this run\n")
            << c.name;
        // Nothing moved: the same thing at the name, the file it names untouched.
        struct stat after {};
        ASSERT_EQ(lstat(path_.c_str(), &after), 0) << c.name;
        // The same inode and mode mean that the entry was not replaced by a fresh file, which a
        // rename over the name would have done.
        EXPECT_EQ(after.st_ino, before.st_ino) << c.name;
        EXPECT_EQ(after.st_mode, before.st_mode) << c.name;
        std::ifstream in(victim, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        EXPECT_EQ(text.str(), victimText) << c.name;
        EXPECT_NE(access((path_ + ".tmp").c_str(), F_OK), 0) << c.name << ": no temporary file";
        // unlink does not remove a directory. The name must be free again, or the next case could
        // not place its own entry.
        if (S_ISDIR(after.st_mode)) {
            rmdir(path_.c_str());
        } else {
            unlink(path_.c_str());
        }
    }
    unlink(victim.c_str());
}

// A rewrite builds the new file at path_ + ".tmp". Whatever stands there first is removed, except
// a directory, which blocks the rewrite; the records must come through either way.
TEST_F(OutboxTest, ARewriteNeverWritesThroughWhatStandsAtTheTemporaryName) {
    const std::string tmp = path_ + ".tmp";
    const std::string victim = dir_ + "/victim";
    // The 200-byte body makes each line about 216 bytes, so 600 records give a file large enough
    // for the size comparison below to be clear.
    const std::string body(200, 'x');
    struct Case {
        const char* name;
        std::function<void()> place;
        bool compacted;
        std::string said;
    } cases[] = {
        {"link to another file", [&] { ASSERT_EQ(symlink(victim.c_str(), tmp.c_str()), 0); }, true,
         "outbox: removed " + tmp + ", a symbolic link in the way of the outbox's temporary file\n"},
        {"link to /dev/zero", [&] { ASSERT_EQ(symlink("/dev/zero", tmp.c_str()), 0); }, true,
         "outbox: removed " + tmp + ", a symbolic link in the way of the outbox's temporary file\n"},
        {"FIFO", [&] { ASSERT_EQ(mkfifo(tmp.c_str(), 0600), 0); }, true,
         "outbox: removed " + tmp + ", a FIFO in the way of the outbox's temporary file\n"},
        // A rewrite cut short by a power loss leaves its file: made anew, quietly.
        {"leftover of a cut rewrite", [&] { std::ofstream(tmp) << "+7 half"; }, true, ""},
        {"directory", [&] { ASSERT_EQ(mkdir(tmp.c_str(), 0700), 0); }, false,
         "outbox: " + tmp + " is a directory; it is left alone and the outbox is not compacted\n"},
    };
    for (const Case& c : cases) {
        std::remove(path_.c_str());
        std::ofstream(victim, std::ios::binary | std::ios::trunc) << "victim";
        c.place();
        ::testing::internal::CaptureStderr();
        {
            Outbox box(path_, 10000);
            for (int i = 0; i < 600; ++i) ASSERT_TRUE(box.add(7, (body + std::to_string(i)).c_str())) << c.name;
            const size_t full = file().size();
            EXPECT_EQ(box.drain(sender({}), 500, nullptr).taken, 500u) << c.name;
            // After the drain 100 of 600 records remain, about a sixth of the bytes, so a
            // rewritten file is well under half. Where the directory blocks the rewrite, the sent
            // lines stay in the file and it does not shrink that far.
            EXPECT_EQ(file().size() < full / 2, c.compacted) << c.name;
            // This add comes after the rewrite, so it must land in the file that now bears the
            // outbox's name, not in the one that was replaced.
            ASSERT_TRUE(box.add(7, "f1=last")) << c.name;
        }
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.said) << c.name << " (told once)";
        struct stat st {};
        ASSERT_EQ(lstat(path_.c_str(), &st), 0) << c.name;
        EXPECT_TRUE(S_ISREG(st.st_mode)) << c.name << ": the outbox stays a regular file";
        // A link count of 1 matters because an outbox file with other names is refused at the next
        // start.
        EXPECT_EQ(st.st_nlink, 1u) << c.name;
        std::ifstream in(victim);
        std::string v;
        std::getline(in, v);
        EXPECT_EQ(v, "victim") << c.name;
        Outbox reread(path_, 10000);
        // 600 added less 500 taken plus "f1=last" makes 101. Records 0 to 499 went, so the first
        // one left ends in "500".
        EXPECT_EQ(reread.load(), 101u) << c.name;
        EXPECT_EQ(datas(reread).front(), body + "500") << c.name;
        EXPECT_EQ(datas(reread).back(), "f1=last") << c.name;
        if (c.compacted) {
            EXPECT_NE(access(tmp.c_str(), F_OK), 0) << c.name;
        }
        rmdir(tmp.c_str());
        std::remove(tmp.c_str());
    }
    unlink(victim.c_str());
}

TEST(OutboxBackoffTest, OneMinuteDoublingToAnHour) {
    // The wait is 60 s doubled for each further refusal: the sixth gives 60 * 32 = 1920, the
    // seventh would give 3840 and is held at 3600. The entry for 100000 checks that a huge count
    // neither overflows nor wraps.
    const std::pair<int, long> cases[] = {{1, 60},   {2, 120},  {3, 240},  {4, 480},   {5, 960},
                                          {6, 1920}, {7, 3600}, {8, 3600}, {50, 3600}, {100000, 3600}};
    for (auto [refusals, seconds] : cases) EXPECT_EQ(outboxBackoff(refusals).count(), seconds) << refusals;
}

// A clock that the test moves.
std::chrono::steady_clock::time_point gFakeNow{};
// Given to the Outbox constructor as its clock, so hours of waiting pass by assigning to gFakeNow,
// with no sleeping.
std::chrono::steady_clock::time_point fakeNow() { return gFakeNow; }

TEST_F(OutboxTest, ARefusedRecordWaitsItsOwnBackOffWhileTheOthersGo) {
    gFakeNow = std::chrono::steady_clock::time_point{} + std::chrono::hours(1000);
    const auto start = gFakeNow;
    // Notes each record it is offered, in order, and refuses only "p".
    auto refuseP = [this](const OutboxRecord& r) {
        offered_.push_back(r.data);
        return r.data != "p";
    };
    {
        Outbox box(path_, 100, fakeNow);
        for (const char* d : {"p", "a", "b", "c", "d", "e"}) ASSERT_TRUE(box.add(7, d));
        const OutboxPass pass = box.drain(refuseP, 100, nullptr);
        EXPECT_EQ(pass.taken, 5u);
        EXPECT_EQ(pass.refused, 1u);
        // "p" is refused but "a" is taken right after it. One refusal on its own is blamed on the
        // record, not on the server.
        EXPECT_FALSE(pass.failing);
        EXPECT_EQ(offered_, (std::vector<std::string>{"p", "a", "b", "c", "d", "e"}));
        EXPECT_EQ(datas(box), (std::vector<std::string>{"p"}));
        // "p" is still in the box but waits 60 s, so size() and hasDue() answer different
        // questions.
        EXPECT_FALSE(box.hasDue());
        // Records added meanwhile go at once, past the one waiting.
        ASSERT_TRUE(box.add(7, "f"));
        EXPECT_TRUE(box.hasDue());
        offered_.clear();
        EXPECT_EQ(box.drain(refuseP, 100, nullptr).taken, 1u);
        EXPECT_EQ(offered_, (std::vector<std::string>{"f"}));

        // The refused record is offered again at 1, 3, 7, 15, 31, 63 min, then hourly.
        std::vector<long> tries;
        // The clock moves second by second, so the list of tries shows the exact second at which
        // the record falls due, not just a range.
        for (long s = 1; s <= 6 * 3600; ++s) {
            gFakeNow = start + std::chrono::seconds(s);
            if (!box.hasDue()) continue;
            offered_.clear();
            const OutboxPass again = box.drain(refuseP, 100, nullptr);
            EXPECT_EQ(offered_, (std::vector<std::string>{"p"})) << s;
            EXPECT_EQ(again.refused, 1u) << s;
            tries.push_back(s);
        }
        // Each entry is the one before plus the next wait: 60, 60 + 120 = 180, 180 + 240 = 420, up
        // to 1860 + 1920 = 3780, then steps of 3600. The next would be 21780, past the 21600 s of
        // the loop.
        EXPECT_EQ(tries, (std::vector<long>{60, 180, 420, 900, 1860, 3780, 7380, 10980, 14580, 18180}));
    }
    // The records taken are gone from the disk; the refused one waits, and a
    // new start tries it at once.
    Outbox reread(path_, 100, fakeNow);
    EXPECT_EQ(reread.load(), 1u);
    // The clock stands at 21600 s and the old box would have waited until 21780 s. The record is
    // due here because the back-off lives in memory and is not read from the file.
    EXPECT_TRUE(reread.hasDue());
    offered_.clear();
    EXPECT_EQ(reread.drain(sender({true}), 100, nullptr).taken, 1u);
    EXPECT_EQ(offered_, (std::vector<std::string>{"p"}));
    EXPECT_EQ(file(), "");
}

TEST_F(OutboxTest, APassEndsAtTwoRefusalsInARowAndTheNextGoesPastThem) {
    gFakeNow = std::chrono::steady_clock::time_point{} + std::chrono::hours(1000);
    Outbox box(path_, 100, fakeNow);
    for (const char* d : {"f1=1", "f1=2", "f1=3", "f1=4", "f1=5"}) ASSERT_TRUE(box.add(7, d));
    // 1 taken, 2 refused, 3 refused: the server itself seems to fail.
    OutboxPass pass = box.drain(sender({true, false, false}), 100, nullptr);
    EXPECT_EQ(pass.taken, 1u);
    EXPECT_EQ(pass.refused, 2u);
    EXPECT_TRUE(pass.failing);
    EXPECT_EQ(offered_, (std::vector<std::string>{"f1=1", "f1=2", "f1=3"}));
    offered_.clear();
    // One refusal between records taken does not end the pass.
    ASSERT_TRUE(box.add(7, "f1=6"));
    // "f1=2" and "f1=3" are still in their back-off, so the pass starts at "f1=4". "f1=5" is
    // refused between two taken records, which leaves 2, 3 and 5 in the box.
    pass = box.drain(sender({true, false, true}), 100, nullptr);
    EXPECT_EQ(offered_, (std::vector<std::string>{"f1=4", "f1=5", "f1=6"}));
    EXPECT_EQ(pass.taken, 2u);
    EXPECT_FALSE(pass.failing);
    EXPECT_EQ(datas(box), (std::vector<std::string>{"f1=2", "f1=3", "f1=5"}));
    // A limit and a stop each end the pass early.
    gFakeNow += std::chrono::minutes(2);
    offered_.clear();
    // Two minutes are past the 60 s wait of records refused once, so all three are due and the
    // limit of 1 lets just the oldest go.
    EXPECT_EQ(box.drain(sender({}), 1, nullptr).taken, 1u);
    // The stop function is asked before the first record is offered, so a stop already raised
    // sends nothing.
    EXPECT_EQ(box.drain(sender({}), 100, [] { return true; }).taken, 0u);
    EXPECT_EQ(offered_, (std::vector<std::string>{"f1=2"}));
    // Order is kept among the records that go through.
    EXPECT_EQ(box.drain(sender({}), 100, nullptr).taken, 2u);
    // offered_ was not cleared since the limited pass, so the list also holds "f1=2" from there.
    EXPECT_EQ(offered_, (std::vector<std::string>{"f1=2", "f1=3", "f1=5"}));
    EXPECT_EQ(box.size(), 0u);
    EXPECT_EQ(file(), "") << "an empty outbox leaves an empty file";
}

TEST_F(OutboxTest, StartUpReadsAStreamAndHoldsAtMostMaxRecords) {
    const std::string tmp = path_ + ".tmp";
    // 3 MiB without a line feed, far longer than a record may be. The reader has to skip it and
    // find the next line, not take it for the end of the file.
    const std::string huge(3 * 1024 * 1024, 'x');
    std::string many;
    for (int i = 0; i < 2000; ++i) many += outboxLine(7, "f1=" + std::to_string(i));
    struct Case {
        const char* name;
        std::string text;
        int max;
        // With the rewrite blocked, the dropped records have to be marked as sent where they stand
        // in the file.
        bool blockRewrite;  // a directory stands at the temporary name
        std::vector<std::string> first, last;
        size_t left;
        std::string said;
    } cases[] = {
        {"beyond max: the newest kept, the file rewritten", many, 300, false, {"f1=1700"}, {"f1=1999"}, 300,
         "outbox: full, dropped the 1700 oldest records\n"},
        {"beyond max without a rewrite: marked in place", many, 300, true, {"f1=1700"}, {"f1=1999"}, 300,
         "outbox: full, dropped the 1700 oldest records\n"},
        {"a line too long to be a record", outboxLine(7, "f1=a") + "+7 " + huge + "\n" + outboxLine(7, "f1=b"), 100,
         false, {"f1=a"}, {"f1=b"}, 2, "outbox: ignored 1 damaged record\n"},
        {"a long torn last line", outboxLine(7, "f1=a") + huge, 100, false, {"f1=a"}, {"f1=a"}, 1,
         "outbox: ignored a torn last record (" + std::to_string(huge.size()) + " bytes)\n"},
    };
    for (const Case& c : cases) {
        writeFile(c.text);
        if (c.blockRewrite) {
            ASSERT_EQ(mkdir(tmp.c_str(), 0700), 0);
        }
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        {
            Outbox box(path_, c.max);
            EXPECT_EQ(box.load(), c.left) << c.name;
            EXPECT_EQ(datas(box).front(), c.first[0]) << c.name;
            EXPECT_EQ(datas(box).back(), c.last[0]) << c.name;
        }
        // Of the 2000 records the newest 300 stay, which are 1700 to 1999, hence the 1700 dropped.
        // Only standard output is compared; the captured error output is discarded.
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.said) << c.name;
        ::testing::internal::GetCapturedStderr();
        // A second start finds the same records and drops nothing more.
        ::testing::internal::CaptureStdout();
        {
            // Silence at the second start shows that the dropping or repair was stored. Had it
            // happened in memory only, the same notice would appear again.
            Outbox again(path_, c.max);
            EXPECT_EQ(again.load(), c.left) << c.name;
            EXPECT_EQ(datas(again).front(), c.first[0]) << c.name;
        }
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << c.name;
        if (!c.blockRewrite && c.max == 300) {
            // find() gives the offset of record 1700 in the original text, so the difference is
            // the length of everything from there to the end. This holds only where the file was
            // really rewritten.
            EXPECT_EQ(file().size(), many.size() - many.find(outboxLine(7, "f1=1700")))
                << c.name << ": only the records kept are on disk";
        }
        // Only the blocked case has a directory here; for the others the call fails and changes
        // nothing.
        rmdir(tmp.c_str());
    }
}

TEST_F(OutboxTest, SentLinesAreCompactedAway) {
    const std::string body(200, 'x');
    Outbox box(path_, 10000);
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(box.add(7, (body + std::to_string(i)).c_str()));
    const size_t full = file().size();
    EXPECT_EQ(box.drain(sender({}), 900, nullptr).taken, 900u);
    // 100 of 1000 records remain, about a tenth of the bytes, so the bound of one half leaves a
    // wide margin.
    EXPECT_LT(file().size(), full / 2) << "the sent lines outweighed the rest and were dropped";
    // What is left is whole, in order, and where the outbox expects it.
    EXPECT_EQ(box.drain(sender({}), 50, nullptr).taken, 50u);
    ASSERT_TRUE(box.add(7, "f1=last"));
    Outbox reread(path_, 10000);
    // 1000 - 900 - 50 + 1 = 51, and the first one left is number 950. The first box is still open,
    // so its writes must already be in the file.
    EXPECT_EQ(reread.load(), 51u);
    auto left = datas(reread);
    EXPECT_EQ(left.front(), body + "950");
    EXPECT_EQ(left.back(), "f1=last");
}

TEST_F(OutboxTest, AddsAndADrainFromSeveralThreadsLoseNothing) {
    Outbox box(path_, 100000);
    constexpr int kThreads = 4, kEach = 50;
    std::atomic<bool> done{false};
    // Only the draining thread touches this vector until it is joined, so it needs no lock of its
    // own.
    std::vector<std::string> taken;
    std::thread drainer([&] {
        auto take = [&](const OutboxRecord& r) {
            taken.push_back(r.data);
            return true;
        };
        while (!done.load()) box.drain(take, 10, nullptr);
        // One more pass without a practical limit, since size_t(-1) is the largest count. It
        // collects what was added after the last pass of the loop.
        box.drain(take, static_cast<size_t>(-1), nullptr);
    });
    std::vector<std::thread> adders;
    // t is captured by value because the loop variable changes and ends while the threads still
    // run.
    for (int t = 0; t < kThreads; ++t)
        adders.emplace_back([&box, t] {
            for (int i = 0; i < kEach; ++i)
                box.add(7, ("t" + std::to_string(t) + "-" + std::to_string(i)).c_str());
        });
    // The adders are joined before done is set, so once the drainer sees the flag, no further add
    // can follow its last pass.
    for (auto& a : adders) a.join();
    done.store(true);
    drainer.join();
    ASSERT_EQ(taken.size(), static_cast<size_t>(kThreads * kEach));
    // Each thread's records came out once and in the order it added them.
    for (int t = 0; t < kThreads; ++t) {
        // next is the number expected from this thread. A lost, repeated or swapped record breaks
        // the comparison at once, and the final check against kEach catches records missing at the
        // end.
        int next = 0;
        const std::string prefix = "t" + std::to_string(t) + "-";
        for (const std::string& d : taken)
            if (d.rfind(prefix, 0) == 0) {
                EXPECT_EQ(d, prefix + std::to_string(next++));
            }
        EXPECT_EQ(next, kEach);
    }
    EXPECT_EQ(box.size(), 0u);
}

}  // namespace
