// Date and time texts at fixed times.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "function/timeText.h"

namespace {

// Takes calendar numbers and turns them into the offsets of struct tm: 2026 and month 5 become 126
// and 4. The weekday is stored as given, not worked out from the date.
struct tm at(int year, int mon, int day, int hour, int min, int sec, int wday) {
    struct tm t {};
    t.tm_year = year - 1900;
    t.tm_mon = mon - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = min;
    t.tm_sec = sec;
    t.tm_wday = wday;
    return t;
}

TEST(TimeText, DateTimeAndDate) {
    // Room for 19 and 8 characters plus the terminator, the exact lengths for a four-digit year.
    char dt[20], d[9];
    struct tm t = at(2026, 5, 29, 17, 3, 9, 5);
    formatDateTime(t, dt, sizeof dt);
    formatDate(t, d, sizeof d);
    EXPECT_STREQ(dt, "2026-05-29 17:03:09");
    EXPECT_STREQ(d, "20260529");

    t = at(2027, 1, 2, 0, 0, 0, 6);
    formatDateTime(t, dt, sizeof dt);
    EXPECT_STREQ(dt, "2027-01-02 00:00:00");

    // A five-digit year is cut to the buffer, never overrun.
    t = at(12345, 12, 31, 23, 59, 59, 0);
    // The full texts would be 20 and 9 characters long, so each loses its last one: 123451231
    // becomes 12345123.
    formatDateTime(t, dt, sizeof dt);
    formatDate(t, d, sizeof d);
    EXPECT_EQ(strlen(dt), 19u);
    EXPECT_STREQ(d, "12345123");
}

// Slots count from 1 in steps of ten minutes: 9:59 is minute 599, 599 / 10 is 59, so slot 60. The
// last minute, 1439, gives slot 144.
TEST(TimeText, TenMinuteSlots) {
    struct Case { int h, m, slot; } cases[] = {
        {0, 0, 1}, {0, 9, 1}, {0, 10, 2}, {9, 59, 60}, {10, 0, 61}, {23, 50, 144}, {23, 59, 144}};
    for (const auto& c : cases)
        EXPECT_EQ(timeIndexOf(at(2026, 5, 29, c.h, c.m, 0, 5)), c.slot) << c.h << ":" << c.m;
}

TEST(TimeText, WeekdayNames) {
    const char* expected[] = {"FSUN", "FMON", "FTUE", "FWED", "FTHU", "FRI", "FSAT"};
    for (int d = 0; d < 7; ++d) EXPECT_STREQ(weekNameOf(d), expected[d]);
    // 29 May 2026 is a Friday.
    struct tm t = at(2026, 5, 29, 12, 0, 0, 0);
    // With -1 mktime settles daylight saving itself; it also replaces the weekday 0 passed above
    // with the real one.
    t.tm_isdst = -1;
    mktime(&t);
    EXPECT_STREQ(weekNameOf(t.tm_wday), "FRI");
}

TEST(TimeText, LiveCallsAreConsistentAndPerThread) {
    std::string dt = getTodayDateTime();
    ASSERT_EQ(dt.size(), 19u);
    std::string d = getTodayDate();
    EXPECT_EQ(d.size(), 8u);
    int slot = getTimeIndex();
    EXPECT_GE(slot, 1);
    EXPECT_LE(slot, 144);
    // Each thread's text stays its own while others format theirs.
    std::vector<std::thread> threads;
    std::atomic<int> bad{0};
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] {
            for (int k = 0; k < 2000; ++k) {
                const char* p = getTodayDateTime();
                // Checks the shape alone, since the clock moves on between calls.
                if (strlen(p) != 19 || p[4] != '-' || p[10] != ' ') ++bad;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(bad.load(), 0);
}

}  // namespace
