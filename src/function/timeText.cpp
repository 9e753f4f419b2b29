/*
 * Turns the local clock into texts and a time index. Each getter takes one localNow() reading and
 * passes it to a conversion that also works on any given time, so the fields of one result belong
 * to the same moment.
 */
#include "function/timeText.h"

#include <cstdio>

#include "function/textTools.h"

namespace {
const char* const kWeekNames[7] = {"FSUN", "FMON", "FTUE", "FWED", "FTHU", "FRI", "FSAT"};
// One text per thread, so that a caller on one thread never sees another
// thread's call overwrite the text it is reading.
thread_local char post_DateTime[20];
// Eight digits and the terminator, enough for a four-digit year.
thread_local char post_Date[9];
}  // namespace

struct tm localNow() {
    time_t now = time(nullptr);
    struct tm t {};
    localtime_r(&now, &t);
    return t;
}

void formatDateTime(const struct tm& t, char* out, size_t cap) {
    formatCut(out, cap, "%d-%02d-%02d %02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
              t.tm_hour, t.tm_min, t.tm_sec);
}

void formatDate(const struct tm& t, char* out, size_t cap) {
    formatCut(out, cap, "%d%02d%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
}

// Numbers the day's ten-minute slots from 1: 00:00 gives 1, 17:03 gives 102 + 0 + 1 = 103, 23:59
// gives 138 + 5 + 1 = 144.
int timeIndexOf(const struct tm& t) { return t.tm_hour * 6 + t.tm_min / 10 + 1; }

const char* weekNameOf(int wday) {
    // An index outside the table yields Sunday's name.
    if (wday < 0 || wday > 6) return kWeekNames[0];
    return kWeekNames[wday];
}

const char* getTodayDateTime() {
    struct tm t = localNow();
    formatDateTime(t, post_DateTime, sizeof post_DateTime);
    return post_DateTime;
}

const char* getTodayDate() {
    struct tm t = localNow();
    formatDate(t, post_Date, sizeof post_Date);
    return post_Date;
}

int getTimeIndex() { return timeIndexOf(localNow()); }

const char* getTodayWeek() { return weekNameOf(localNow().tm_wday); }
