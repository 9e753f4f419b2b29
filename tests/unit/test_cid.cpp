// Caller-ID frames, port choice and the caller-number hand-over.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "vexlon/cid.h"

namespace {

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
    if (c.result >= 0) {
        EXPECT_STREQ(number, c.number);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, CidFrame,
    ::testing::Values(
        FrameCase{"mobileThenSpace", std::string("\x02" "AB01012345678 X", 16), 16, 1, "01012345678"},
        FrameCase{"notMobile", std::string("\x02" "AB0212345678   ", 16), 16, 0, "0212345678"},
        FrameCase{"sixteenNoSpace", "xyz0101234567890", 16, 1, "0101234567890"},
        FrameCase{"thirteenBytes", "xyz0101234567", 13, 1, "0101234567"},
        FrameCase{"twelveIgnored", "xyz010123456", 12, -1, ""},
        FrameCase{"failedReadIgnored", "", -1, -1, ""},
        FrameCase{"spaceAtOffset3", "xyz 10123456789", 15, 0, ""},
        FrameCase{"zeroEndsNumber", std::string("xyz010\0" "99999999", 15), 15, 1, "010"},
        FrameCase{"highBytes", std::string("xyz\xff\xfe" "0101234567", 15), 15, 0, "\xff\xfe" "0101234567"}),
    [](const auto& tp) { return std::string(tp.param.name); });

TEST(CidPort, ChoiceByMacLength) {
    EXPECT_TRUE(usesBluetooth("00:11:22:33:44:55"));       // 17
    EXPECT_FALSE(usesBluetooth("00:11:22:33:44:5"));       // 16
    EXPECT_FALSE(usesBluetooth("00:11:22:33:44:55:"));     // 18
    EXPECT_FALSE(usesBluetooth("FF"));
}

TEST(CidSlot, StoreCopyClear) {
    char out[14];
    inTelClear();
    EXPECT_TRUE(inTelEmpty());
    inTelCopy(out);
    EXPECT_STREQ(out, "");
    inTelStore("01012345678");
    EXPECT_FALSE(inTelEmpty());
    inTelCopy(out);
    EXPECT_STREQ(out, "01012345678");
    inTelStore("0101");  // a shorter number leaves nothing of the longer one
    inTelCopy(out);
    EXPECT_STREQ(out, "0101");
    inTelStore("01099999999999999");  // cut to 13
    inTelCopy(out);
    EXPECT_STREQ(out, "0109999999999");
    inTelClear();
    EXPECT_TRUE(inTelEmpty());
    inTelCopy(out);
    EXPECT_STREQ(out, "");
}

TEST(CidSlot, ReaderNeverSeesAMixedNumber) {
    inTelClear();
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < 20000; ++i) inTelStore(i % 2 ? "01011111111" : "0102222");
        done = true;
    });
    int bad = 0;
    while (!done) {
        char out[14];
        inTelCopy(out);
        std::string s(out);
        if (!s.empty() && s != "01011111111" && s != "0102222") ++bad;
    }
    writer.join();
    EXPECT_EQ(bad, 0);
    inTelClear();
}

}  // namespace
