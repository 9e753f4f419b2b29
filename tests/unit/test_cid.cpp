// Caller-ID frames, their assembly from the pieces that polls bring, the port
// choice, the Bluetooth re-bind back-off and the caller-number hand-over.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "function/callerSlot.h"
#include "vexlon/cid.h"

namespace {

// ------------------------------------------------------------ one frame

struct FrameCase {
    const char* name;
    std::string frame;  // bytes as read (may hold zeros)
    long n;             // read result
    int result;
    const char* number;
};

class CidFrame : public ::testing::TestWithParam<FrameCase> {};

TEST_P(CidFrame, Parse) {
    const FrameCase& c = GetParam();
    unsigned char buf[16] = {0};
    memcpy(buf, c.frame.data(), c.frame.size() < 16 ? c.frame.size() : 16);
    char number[14] = "untouched";
    EXPECT_EQ(parseCidFrame(buf, c.n, number), c.result);
    EXPECT_STREQ(number, c.number);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CidFrame,
    ::testing::Values(
        FrameCase{"mobileThenSpace", std::string("\x02" "AB01012345678 X", 16), 16, 1, "01012345678"},
        FrameCase{"notMobile", std::string("\x02" "AB0212345678   ", 16), 16, 0, "0212345678"},
        FrameCase{"sixteenNoSpace", "xyz0101234567890", 16, 1, "0101234567890"},
        FrameCase{"thirteenBytes", "xyz0101234567", 13, 1, "0101234567"},
        FrameCase{"twelveIgnored", "xyz010123456", 12, -1, "untouched"},
        FrameCase{"failedReadIgnored", "", -1, -1, "untouched"},
        FrameCase{"spaceAtOffset3", "xyz 10123456789", 15, 0, ""},
        FrameCase{"zeroEndsNumber", std::string("xyz010\0" "99999999", 15), 15, 1, "010"},
        FrameCase{"crEndsNumber", "xyz01012345678\r\n", 16, 1, "01012345678"},
        FrameCase{"lfEndsNumber", "xyz01012345678\n ", 16, 1, "01012345678"},
        // Bytes past n are not part of the frame even when the buffer holds them.
        FrameCase{"endsAtN", "xyz0101234567890", 14, 1, "01012345678"},
        // Line noise inside a number: never a number that matches no entry.
        FrameCase{"garbledInside", "xyz0109999\x7f" "888 ", 16, 0, "0109999\x7f" "888"},
        FrameCase{"letterInside", "xyz010999O8888  ", 16, 0, "010999O8888"},
        FrameCase{"highBytes", std::string("xyz\xff\xfe" "0101234567", 15), 15, 0, "\xff\xfe" "0101234567"}),
    [](const auto& tp) { return std::string(tp.param.name); });

// Line noise in place of any one digit, the first and the last included, in
// every shape of frame: the number is never accepted, and it is given as read.
TEST(CidFrameDigits, ANonDigitAtEachPositionOfTheNumberRejectsIt) {
    struct Shape {
        const char* name;
        std::string number;  // as a clean frame carries it
        std::string after;   // what follows it in the frame
        long n;
    };
    const Shape shapes[] = {
        {"elevenAndSpaces", "01012345678", "  ", 16},
        {"elevenAndCrLf", "01012345678", "\r\n", 16},
        {"thirteenToTheFrameEnd", "0101234567890", "", 16},
        {"tenToTheEndOfThirteenBytes", "0101234567", "", 13},
        {"elevenEndedByAZero", "01012345678", std::string("\0" "9", 2), 16},
    };
    // The neighbours of the digits, a letter like a digit, and control and high bytes.
    const char noise[] = {'/', ':', 'O', 'l', '-', '+', '\t', '\x7f', '\x80', '\xff'};
    for (const Shape& s : shapes) {
        const std::string clean = "\x02" "AB" + s.number + s.after;
        ASSERT_EQ(clean.size(), static_cast<size_t>(s.n)) << s.name;
        unsigned char buf[16] = {0};
        memcpy(buf, clean.data(), clean.size());
        char number[14] = "untouched";
        ASSERT_EQ(parseCidFrame(buf, s.n, number), 1) << s.name;
        ASSERT_STREQ(number, s.number.c_str()) << s.name;
        for (size_t pos = 0; pos < s.number.size(); ++pos)
            for (char c : noise) {
                std::string garbled = s.number;
                garbled[pos] = c;
                memcpy(buf + 3, garbled.data(), garbled.size());
                strcpy(number, "untouched");
                EXPECT_EQ(parseCidFrame(buf, s.n, number), 0)
                    << s.name << ": byte 0x" << std::hex << (static_cast<unsigned>(c) & 0xFF) << std::dec
                    << " at position " << pos << " of " << s.number.size();
                EXPECT_EQ(std::string(number), garbled) << s.name << " position " << pos;
            }
    }
}

// --------------------------------------------------- frames from pieces

const std::string kPrefix = "\x02\x31\x31";
constexpr int64_t kCycle = 200000;  // two waits of the default callDelay, µs

struct Piece {
    std::string bytes;
    int64_t at;  // when the bytes reach the line, µs
};

// Drives an assembler the way the reader does: one poll every cycle from
// phase on, each poll taking whatever reached the line since the last one.
// Returns the numbers that would be screened, in order.
std::vector<std::string> poll(const std::vector<Piece>& pieces, int64_t phase,
                              std::vector<CidOutcome>* all = nullptr) {
    CidAssembler frames(kCycle);
    std::vector<std::string> accepted;
    size_t next = 0;
    const int64_t end = pieces.back().at + 4 * kCycle;
    for (int64_t t = phase; t < end; t += kCycle) {
        std::string got;
        while (next < pieces.size() && pieces[next].at <= t) got += pieces[next++].bytes;
        auto out = got.empty()
                       ? frames.idle(t)
                       : frames.feed(reinterpret_cast<const unsigned char*>(got.data()), got.size(), t);
        for (const CidOutcome& o : out) {
            if (o.result == 1) accepted.push_back(o.number);
            if (all) all->push_back(o);
        }
    }
    EXPECT_EQ(frames.pending(), 0u) << "bytes left waiting after the line went quiet";
    return accepted;
}

struct Kind {
    const char* name;
    std::string frame;
    std::string whole;   // the number the frame yields when its pieces join ("" none)
    // With a pause longer than a cycle at a split, each piece stands alone:
    // the number asked about for each split offset that yields one.
    std::map<size_t, std::string> alone;
};

std::string spaceFrame(const std::string& number) {
    std::string f = kPrefix + number + " ";
    f.resize(16, ' ');
    return f;
}

std::vector<Kind> kinds(const std::string& n11, const std::string& n13, const std::string& n10) {
    const std::string cut10 = n11.substr(0, 10);
    return {
        {"sixteenBytes", kPrefix + n13, n13,
         {{13, n13.substr(0, 10)}, {14, n13.substr(0, 11)}, {15, n13.substr(0, 12)}}},
        {"thirteenBytes", kPrefix + n10, n10, {}},
        {"numberAndSpace", spaceFrame(n11), n11, {{13, cut10}, {14, n11}, {15, n11}}},
        {"numberAndCrLf", kPrefix + n11 + "\r\n", n11, {{13, cut10}, {14, n11}, {15, n11}}},
        // Noise that a line end closes does not shift the frame after it.
        {"noiseLineFirst", "~\x7f\r\n" + spaceFrame(n11), n11,
         {{1, n11}, {2, n11}, {3, n11}, {4, n11}, {17, cut10}, {18, n11}, {19, n11}}},
        // Noise right against the frame shifts it: garbled, so nobody is asked.
        {"noiseJoined", "~~" + spaceFrame(n11), "", {{2, n11}}},
    };
}

const int64_t kPhases[] = {0, 1, kCycle / 3, kCycle - 1};

TEST(CidAssembly, EveryKindSplitAnywhereWithinACycleYieldsItsNumber) {
    const std::string n11 = "01012345678", n13 = "0101234567890", n10 = "0101234567";
    for (const Kind& k : kinds(n11, n13, n10)) {
        const std::string& want = k.whole;
        for (size_t split = 1; split < k.frame.size(); ++split)
            for (int64_t pause : {int64_t{0}, kCycle / 2, kCycle - 1000})
                for (int64_t phase : kPhases) {
                    std::vector<Piece> pieces{{k.frame.substr(0, split), 0},
                                              {k.frame.substr(split), pause}};
                    std::vector<std::string> got = poll(pieces, phase);
                    std::vector<std::string> expect;
                    if (!want.empty()) expect.push_back(want);
                    EXPECT_EQ(got, expect) << k.name << " split " << split << " pause " << pause
                                           << " phase " << phase;
                }
    }
}

TEST(CidAssembly, PiecesApartLongerThanACycleStandAlone) {
    const std::string n11 = "01012345678", n13 = "0101234567890", n10 = "0101234567";
    for (const Kind& k : kinds(n11, n13, n10)) {
        for (size_t split = 1; split < k.frame.size(); ++split)
            for (int64_t pause : {kCycle * 5 / 2, 10 * kCycle})
                for (int64_t phase : kPhases) {
                    std::vector<Piece> pieces{{k.frame.substr(0, split), 0},
                                              {k.frame.substr(split), pause}};
                    std::vector<std::string> expect;
                    auto it = k.alone.find(split);
                    if (it != k.alone.end()) expect.push_back(it->second);
                    EXPECT_EQ(poll(pieces, phase), expect)
                        << k.name << " split " << split << " pause " << pause << " phase " << phase;
                }
    }
}

TEST(CidAssembly, BarredNumberSplitWithinACycleIsOnlyEverAskedWhole) {
    // Whatever the split, the server is asked about the barred number itself
    // or about nothing; never about a cut or shifted number it does not list.
    const std::string barred = "01099998888";
    for (const Kind& k : kinds(barred, "0109999888877", "0109999888")) {
        for (size_t split = 1; split < k.frame.size(); ++split)
            for (int64_t phase : kPhases)
                for (const std::string& n :
                     poll({{k.frame.substr(0, split), 0}, {k.frame.substr(split), kCycle / 2}}, phase)) {
                    EXPECT_TRUE(n == barred || n == "0109999888877" || n == "0109999888")
                        << k.name << " split " << split << " asked " << n;
                    if (std::string(k.name) == "numberAndSpace" || std::string(k.name) == "numberAndCrLf") {
                        EXPECT_EQ(n, barred);
                    }
                }
    }
}

TEST(CidAssembly, ThreePiecesAndByteByByte) {
    const std::string f = spaceFrame("01055556666");
    EXPECT_EQ(poll({{f.substr(0, 5), 0}, {f.substr(5, 5), 60000}, {f.substr(10), 120000}}, 0),
              std::vector<std::string>{"01055556666"});
    // At 19200 baud a byte takes about half a millisecond.
    std::vector<Piece> bytes;
    for (size_t i = 0; i < f.size(); ++i) bytes.push_back({f.substr(i, 1), static_cast<int64_t>(i) * 520});
    for (int64_t phase : kPhases)
        EXPECT_EQ(poll(bytes, phase), std::vector<std::string>{"01055556666"}) << phase;
}

TEST(CidAssembly, SeveralFramesInOneRead) {
    struct Case {
        const char* name;
        std::string bytes;
        std::vector<std::string> numbers;
    };
    const Case cases[] = {
        {"twoPadded", spaceFrame("01011112222") + spaceFrame("01033334444"),
         {"01011112222", "01033334444"}},
        {"crLfUnpadded", kPrefix + "0101234567\r\n" + kPrefix + "01099998888\r\n",
         {"0101234567", "01099998888"}},
        {"sixteenThenCrLf", kPrefix + "0101234567890" + kPrefix + "01011112222\r\n",
         {"0101234567890", "01011112222"}},
        // A rejected frame in the middle takes nothing from its neighbours.
        {"rejectedBetween",
         spaceFrame("01011112222") + spaceFrame("0212345678") + spaceFrame("01033334444"),
         {"01011112222", "01033334444"}},
        {"noiseLineBetween", spaceFrame("01011112222") + "\x7f~\r\n" + spaceFrame("01033334444"),
         {"01011112222", "01033334444"}},
        {"threeWithLineEnds",
         kPrefix + "01011112222\r\n\r\n" + kPrefix + "01033334444\n" + kPrefix + "01055556666 \r\n",
         {"01011112222", "01033334444", "01055556666"}},
    };
    for (const Case& c : cases) {
        for (int64_t phase : kPhases) EXPECT_EQ(poll({{c.bytes, 0}}, phase), c.numbers) << c.name;
        // Cut anywhere, within a cycle, the frames still come out whole.
        for (size_t split = 1; split < c.bytes.size(); ++split)
            EXPECT_EQ(poll({{c.bytes.substr(0, split), 0}, {c.bytes.substr(split), kCycle / 2}}, 0),
                      c.numbers)
                << c.name << " split " << split;
    }
}

TEST(CidAssembly, NoiseAndShortFramesAreDroppedAfterOneQuietCycle) {
    CidAssembler frames(kCycle);
    const std::string twelve = kPrefix + "010123456";  // 12 bytes: noise
    auto feed = [&](const std::string& s, int64_t t) {
        return frames.feed(reinterpret_cast<const unsigned char*>(s.data()), s.size(), t);
    };
    EXPECT_TRUE(feed(twelve, 0).empty());
    EXPECT_EQ(frames.pending(), 12u);
    // Still inside the cycle: it may yet be joined.
    EXPECT_TRUE(frames.idle(kCycle - 1).empty());
    EXPECT_EQ(frames.pending(), 12u);
    auto out = frames.idle(kCycle);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].result, -1);
    EXPECT_EQ(out[0].bytes, twelve);
    EXPECT_EQ(frames.pending(), 0u);

    // A terminated number in a frame that is too short is noise as well.
    EXPECT_TRUE(feed(kPrefix + "0101234 ", 10 * kCycle).empty());
    out = frames.idle(11 * kCycle);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].result, -1);

    // Only a poll that finds nothing settles a fragment: a read that comes
    // late (the reader was held up) still joins, since its bytes may have
    // reached the line right after the last read.
    const std::string f = spaceFrame("01077778888");
    EXPECT_TRUE(feed(f.substr(0, 13), 20 * kCycle).empty());
    out = feed(f.substr(13), 25 * kCycle);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].result, 1);
    EXPECT_EQ(out[0].number, "01077778888");

    // reset forgets what waits.
    EXPECT_TRUE(feed(kPrefix + "0101", 30 * kCycle).empty());
    frames.reset();
    EXPECT_EQ(frames.pending(), 0u);
    EXPECT_TRUE(frames.idle(40 * kCycle).empty());
}

TEST(CidAssembly, TerminatedFrameIsDecidedAtOnceAndAThirteenByteOneAfterTheCycle) {
    CidAssembler frames(kCycle);
    const std::string space = spaceFrame("01012345678");
    auto out = frames.feed(reinterpret_cast<const unsigned char*>(space.data()), 15, 0);
    ASSERT_EQ(out.size(), 1u);  // the number is complete; the last pad byte may follow
    EXPECT_EQ(out[0].number, "01012345678");
    EXPECT_TRUE(frames.feed(reinterpret_cast<const unsigned char*>(space.data()) + 15, 1, 1000).empty());
    EXPECT_EQ(frames.pending(), 0u);

    const std::string thirteen = kPrefix + "0101234567";
    EXPECT_TRUE(frames.feed(reinterpret_cast<const unsigned char*>(thirteen.data()), 13, kCycle * 5).empty());
    EXPECT_TRUE(frames.idle(kCycle * 6 - 1).empty());  // the rest may still come
    out = frames.idle(kCycle * 6);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].result, 1);
    EXPECT_EQ(out[0].number, "0101234567");
}

// ------------------------------------------------------------ the port

TEST(CidPort, ChoiceByMacLength) {
    EXPECT_TRUE(usesBluetooth("00:11:22:33:44:55"));       // 17
    EXPECT_FALSE(usesBluetooth("00:11:22:33:44:5"));       // 16
    EXPECT_FALSE(usesBluetooth("00:11:22:33:44:55:"));     // 18
    EXPECT_FALSE(usesBluetooth("FF"));
}

TEST(CidPort, RebindBacksOffToAMinute) {
    const int64_t s = 1000000;
    const int64_t expect[] = {1 * s, 2 * s, 4 * s, 8 * s, 16 * s, 32 * s, 60 * s, 60 * s};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(rebindDelayMicros(i), expect[i]) << i;
    EXPECT_EQ(rebindDelayMicros(1000), 60 * s);
}

// ------------------------------------------------------------ the slot

class CallerSlot : public ::testing::Test {
protected:
    void SetUp() override { callerSlotReset(); }
    void TearDown() override { callerSlotReset(); }
    static std::string head() {
        char out[kCallerNumberSize];
        memset(out, 'x', sizeof out);
        inTelCopy(out);
        return out;
    }
};

TEST_F(CallerSlot, CallersWaitInTurnAndOnlyTheHandledOneLeaves) {
    EXPECT_TRUE(inTelEmpty());
    EXPECT_EQ(head(), "");
    EXPECT_TRUE(callerSlotPut("01011112222"));
    EXPECT_TRUE(callerSlotPut("01033334444"));  // rang while the first is handled
    EXPECT_FALSE(inTelEmpty());
    EXPECT_EQ(head(), "01011112222");
    // Done with a number that is not the head changes nothing.
    EXPECT_FALSE(callerSlotDone("01033334444"));
    EXPECT_EQ(callerSlotCount(), 2u);
    EXPECT_TRUE(callerSlotDone("01011112222"));
    EXPECT_EQ(head(), "01033334444");
    EXPECT_TRUE(callerSlotDone("01033334444"));
    EXPECT_TRUE(inTelEmpty());
    EXPECT_FALSE(callerSlotDone("01033334444"));
    EXPECT_FALSE(callerSlotPut(""));
    EXPECT_TRUE(inTelEmpty());
}

TEST_F(CallerSlot, SameCallerTwiceIsTwoCalls) {
    EXPECT_TRUE(callerSlotPut("01011112222"));
    EXPECT_TRUE(callerSlotPut("01011112222"));
    EXPECT_TRUE(callerSlotDone("01011112222"));
    EXPECT_EQ(head(), "01011112222");
}

TEST_F(CallerSlot, FullQueueKeepsWhatWaitsAndCutsLongNumbers) {
    for (size_t i = 0; i < kCallerQueueSize; ++i)
        EXPECT_TRUE(callerSlotPut(("0101000000" + std::to_string(i)).c_str()));
    EXPECT_FALSE(callerSlotPut("01099999999"));
    EXPECT_EQ(callerSlotCount(), kCallerQueueSize);
    for (size_t i = 0; i < kCallerQueueSize; ++i) {
        std::string n = "0101000000" + std::to_string(i);
        EXPECT_EQ(head(), n);
        EXPECT_TRUE(callerSlotDone(n.c_str()));
    }
    EXPECT_TRUE(callerSlotPut("01099999999999999"));
    EXPECT_EQ(head(), "0109999999999");
    inTelStore("01012345678");  // outright: exactly this number waits
    EXPECT_EQ(callerSlotCount(), 1u);
    EXPECT_EQ(head(), "01012345678");
    inTelClear();
    EXPECT_TRUE(inTelEmpty());
}

TEST_F(CallerSlot, MainLoopPauseEndsWhenACallerArrives) {
    using clock = std::chrono::steady_clock;
    // Nobody waits: the whole pause, and false.
    auto t0 = clock::now();
    EXPECT_FALSE(callerSlotWait(30));
    EXPECT_GE(clock::now() - t0, std::chrono::milliseconds(25));
    // A number that waits already: no pause at all.
    ASSERT_TRUE(callerSlotPut("01011112222"));
    t0 = clock::now();
    EXPECT_TRUE(callerSlotWait(10000));
    EXPECT_LT(clock::now() - t0, std::chrono::seconds(2));
    callerSlotReset();
    // A number put during the pause ends it.
    std::thread reader([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        callerSlotPut("01033334444");
    });
    t0 = clock::now();
    EXPECT_TRUE(callerSlotWait(10000));
    EXPECT_LT(clock::now() - t0, std::chrono::seconds(5));
    reader.join();
    EXPECT_EQ(head(), "01033334444");
}

TEST_F(CallerSlot, ReaderAndMainLoopTogetherLoseNoCaller) {
    constexpr int kCalls = 3000;
    std::atomic<bool> wrong{false};
    std::thread reader([] {
        for (int i = 0; i < kCalls; ++i) {
            std::string n = "010" + std::to_string(10000000 + i);
            while (!callerSlotPut(n.c_str())) std::this_thread::yield();
        }
    });
    int handled = 0;
    for (int spins = 0; handled < kCalls && spins < 100000000; ++spins) {
        char n[kCallerNumberSize];
        inTelCopy(n);
        if (n[0] == '\0') {
            std::this_thread::yield();
            continue;
        }
        // Another thread showing the caller (a push) sees the same number.
        char again[kCallerNumberSize];
        inTelCopy(again);
        if (std::string(n) != "010" + std::to_string(10000000 + handled) || strcmp(n, again) != 0)
            wrong = true;
        if (!callerSlotDone(n)) wrong = true;
        ++handled;
    }
    reader.join();
    EXPECT_EQ(handled, kCalls);
    EXPECT_FALSE(wrong.load());
    EXPECT_TRUE(inTelEmpty());
}

}  // namespace
