// Schedule check: asks for this device's plan and drives the door to it.
#include "serverDB/schedule.h"

#include <cstdio>
#include <cstring>

#include "function/handles.h"
#include "function/textTools.h"
#include "function/timeText.h"
#include "serverDB/rowAttr.h"
#include "serverDB/seam.h"
#include "serverDB/transport.h"
#include "function/config.h"
#include "function/runState.h"

std::atomic<int> status{0};
std::atomic<int> oldStatus{0};
std::atomic<unsigned char> bNow{0};
std::atomic<unsigned char> bSchedule{0};
std::atomic<int> iLastMsg{5};
std::atomic<int> iSendcount{100};
std::atomic<int> schedulePlan{0};

void SendNoti(const char* text, int kind) {
    iLastMsg = kind;
    serverEffects().broadcast(text ? text : "");
}

namespace {

// A notification that a row decided: sent only when its kind differs from
// the last one sent. Kind 0 means none.
struct RowNotice {
    int kind = 0;
    const char* text = "";
};

void notifyOnce(const RowNotice& notice) {
    if (notice.kind != 0 && iLastMsg.load() != notice.kind) SendNoti(notice.text, notice.kind);
}

// Counts one check; true when the running-time report is due (the first check
// and every fifth after it). One indivisible step, as both threads count.
bool runTimeReportDue() {
    int current = iSendcount.load();
    for (;;) {
        const int next = current + 1;
        const bool due = next > 4;
        if (iSendcount.compare_exchange_weak(current, due ? 0 : next)) return due;
    }
}

// Decides one taking-part row; returns true when it counts as an opening.
// The notification is handed back, not sent: the door moves first.
bool decideRow(xmlNodePtr row, const char* weekName, const char* schToday, RowNotice& notice) {
    RowAttr now(row, "FNOW");
    if (now.first() == '1') {
        bNow = 1;
        status = 1;
        notice = {1, "문열림(수동)"};
        return false;
    }
    if (now.first() == '2') {
        // A manual close ends every hold of the schedule, a plan's too.
        bNow = 0;
        bSchedule = 0;
        status = 0;
        notice = {2, "문닫힘"};
        return false;
    }
    if (bNow.load() == 1) return false;  // a manual open outlasts the plans

    RowAttr week(row, weekName);
    RowAttr useWeek(row, "FUSEWEEK");
    if (week.first() == '1' && useWeek.first() == '1') {
        schedulePlan = 3;
        bSchedule = 1;
        status = 1;
        notice = {3, "문열림(Week)"};
        return true;
    }
    RowAttr day(row, "FDAY");
    RowAttr daySch(row, "FDAYSCH");
    RowAttr useDay(row, "FUSEDAY");
    if (std::strcmp(day.text(), schToday) == 0 && daySch.first() == '1' && useDay.first() == '1') {
        schedulePlan = 4;
        bSchedule = 1;
        status = 1;
        notice = {4, "문열림(Day)"};
        return true;
    }
    bSchedule = 0;
    status = 0;
    notice = {5, "문닫힘"};
    return false;
}

// The schedule's hold as the flags stand after a row (byManual: the row was
// a manual close).
ScheduleHold holdNow(bool byManual) {
    return {status.load(), bNow.load() != 0, bSchedule.load() ? schedulePlan.load() : 0, byManual};
}

}  // namespace

void makeSchToday(const struct tm& t, char* out, size_t cap) {
    formatCut(out, cap, "1%d%02d%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
}

void applyScheduleReply(const char* reply, const char* weekName, const char* schToday) {
    iUpdate = 0;
    int openings = 0;
    if (!weekName) weekName = "";
    if (!schToday) schToday = "";

    xmldoc_ptr doc(parseEnvelope(reply));
    if (!doc) {
        std::fputs("Failed to parse XML\n", stderr);
        return;
    }

    ServerEffects& fx = serverEffects();
    forEachRow(doc.get(), [&](xmlNodePtr row) {
        // A row takes part only with today's weekday attribute, "FDAY" or "FNOW".
        const bool takesPart = (weekName[0] && xmlHasProp(row, reinterpret_cast<const xmlChar*>(weekName))) ||
                               xmlHasProp(row, reinterpret_cast<const xmlChar*>("FDAY")) ||
                               xmlHasProp(row, reinterpret_cast<const xmlChar*>("FNOW"));
        if (!takesPart) return;
        RowNotice notice;
        if (decideRow(row, weekName, schToday, notice)) ++openings;
        // The relays move before the phones are told: a broadcast to several
        // phones takes a token request and a send each.
        fx.setDoorLines(holdNow(notice.kind == 2));
        notifyOnce(notice);
        // An absent or empty "FUPDATE" asks for nothing.
        RowAttr update(row, "FUPDATE");
        iUpdate = update.first() ? static_cast<unsigned char>(update.first()) - '0' : 0;
    });

    // No opening in the whole reply ends a plan that held the door open (a
    // manual open in force keeps holding it).
    if (openings == 0 && bSchedule.exchange(0) != 0) fx.setDoorLines({0, bNow.load() != 0, 0, false});

    // The door reports its own changes, in their order (vexlon/door.h).
    oldStatus = status.load();
}

void parseXMLResponseSch(const char* reply) {
    const struct tm t = localNow();
    char schToday[10];
    makeSchToday(t, schToday, sizeof schToday);
    applyScheduleReply(reply, weekNameOf(t.tm_wday), schToday);
}

void checkSchedule() {
    ServerEffects& fx = serverEffects();
    fx.runLampGap();
    if (runTimeReportDue()) fx.updateRunTime();

    char text[256];
    formatCut(text, sizeof text, "todayweek=%s&tel=%s&date=%s&time=%d", getTodayWeek(), config.tel,
              getTodayDate(), getTimeIndex() + 1);
    fx.request(text, 2);
}
