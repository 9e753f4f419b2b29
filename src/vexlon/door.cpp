// The holds on the door and the one timer that ends the callers' openings
// (the reports of its changes: doorReports.cpp).
#include "vexlon/door.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>

#include "vexlon/doorInternal.h"

#include "function/console.h"
#include "function/callerSlot.h"
#include "function/config.h"
#include "vexlon/gpio.h"
#include "function/status.h"
#include "function/threads.h"

namespace doorinternal {

Door& door() {
    static Door* d = new Door;
    return *d;
}

}  // namespace doorinternal

using namespace doorinternal;

namespace {

// The plan kinds a schedule reply names.
constexpr int kWeeklyPlan = 3;
constexpr int kOneDayPlan = 4;

const char* planText(int plan) {
    switch (plan) {
    case kWeeklyPlan: return "schedule (weekly plan)";
    case kOneDayPlan: return "schedule (one-day plan)";
    default: return "manual command";
    }
}

// With d.m held: the schedule's own hold, if any.
bool scheduleHolds(const Door& d) { return d.manual || d.plan != 0; }

const char* scheduleText(const Door& d) { return d.manual ? "manual command" : planText(d.plan); }

// With d.m held: the door line and the state others read.
void say(Door& d, bool open, const std::string& reason, const char* verb) {
    d.open = open;
    d.reason = reason;
    printfAt(LOG_NOTICE, "door %s: %s\n", verb, reason.c_str());
    statusDoor(open, reason);
}

// With d.m held: the lines are set (as every holder always did) and a change
// of the door is told and queued for the report thread.
void setDoor(Door& d, bool open, const std::string& reason, const char* verb, const std::string& pushFor = "") {
    setDoorLines(open ? 1 : 0);
    const bool change = d.open != open;
    say(d, open, reason, verb);
    if (!change) return;
    queueReport(d, open ? 1 : 0, pushFor);
}

// With d.m held, after a hold ended while another keeps the door open: the
// reason becomes the hold that keeps it now (no line, the lines did not change).
void keepHeld(Door& d) {
    if (d.failOpen)
        d.reason = "internet unreachable";
    else if (scheduleHolds(d))
        d.reason = scheduleText(d);
    else if (!d.callers.empty())
        d.reason = "caller " + d.callers.back().number;
    statusDoor(d.open, d.reason);
}

// With d.m held: the time on the clock the openings are timed by.
Clock::time_point doorNow(const Door& d) { return d.clock ? d.clock() : Clock::now(); }

Clock::duration openingLength(const Door& d) {
    if (d.openingMillis >= 0) return std::chrono::milliseconds(d.openingMillis);
    return std::chrono::seconds(std::max(config.doorOpenTime, 0));  // a negative time holds the door for 0 s
}

void* timerBody(void*) {
    Door& d = door();
    std::unique_lock<std::mutex> lock(d.m);
    while (!d.stopping) {
        if (d.callers.empty()) {
            d.timerWake.wait(lock);
            continue;
        }
        auto first = std::min_element(d.callers.begin(), d.callers.end(),
                                      [](const CallerHold& a, const CallerHold& b) { return a.end < b.end; });
        // A copy: the vector may grow (and move) while the wait has the lock given up.
        const Clock::time_point end = first->end;
        const Clock::time_point now = doorNow(d);
        if (now < end) {
            // What remains by the door's clock, waited on the steady clock
            // (a clock given by a test wakes the timer when it moves).
            d.timerWake.wait_for(lock, end - now);
            continue;
        }
        // This caller's opening is over; the door closes only when nothing
        // else holds it.
        const std::string number = first->number;
        d.callers.erase(first);
        if (!d.callers.empty() || scheduleHolds(d) || d.failOpen) {
            // Fail-open alone: the push waits for the real close.
            if (d.callers.empty() && !scheduleHolds(d)) d.closeOwed = number;
            keepHeld(d);
            continue;
        }
        setDoor(d, false, "opening time over", "closed", number);
    }
    return nullptr;
}

// With d.m held: the two threads, started once. The result is the timer's
// start: without it no opening would end. Without the report thread the
// changes are reported on the threads that make them (reportWithoutThread).
int startThreadsLocked(Door& d) {
    if (d.stopping) return 0;
    if (!d.timerRuns) {
        const int rc = startThread(d.timer, timerBody, nullptr, "pthread_create", LOG_ERR);
        if (rc != 0) return rc;
        d.timerRuns = true;
    }
    if (!d.reporterRuns && startThread(d.reporter, reporterBody, nullptr, "pthread_create", LOG_ERR) == 0)
        d.reporterRuns = true;
    return 0;
}

void* blinkBody(void*) {
    Door& d = door();
    long half;
    {
        std::lock_guard<std::mutex> lock(d.m);
        ++d.blinks;
        half = d.blinkHalfMillis;
    }
    blinkDoorLamp(half);
    std::lock_guard<std::mutex> lock(d.m);
    // The last pattern to end (dark) gives the lamp back to an open door;
    // after the shutdown's lamps-off it stays dark.
    if (--d.blinks == 0 && !d.stopping && d.open) lineSet(ledBlackList, 1);
    return nullptr;
}

}  // namespace

int doorStart() {
    Door& d = door();
    std::lock_guard<std::mutex> lock(d.m);
    return startThreadsLocked(d);
}

int doorCallerOpen(const char* number) {
    if (!number) number = "";
    Door& d = door();
    {
        std::lock_guard<std::mutex> lock(d.m);
        // The caller's opening holds the door from now on, also when the
        // schedule holds it already: a plan that ends meanwhile does not
        // shut it in the caller's face.
        d.callers.push_back({number, doorNow(d) + openingLength(d)});
        d.closeOwed.clear();  // this caller's own close will be pushed
        d.timerWake.notify_all();
        if (scheduleHolds(d)) {
            printfAt(LOG_NOTICE, "door stays open: caller %s (held by %s)\n", number, scheduleText(d));
        } else {
            setDoor(d, true, std::string("caller ") + number, "open");
        }
    }
    reportWithoutThread(d);
    return 0;
}

void doorCallerBarred(const char* number) {
    Door& d = door();
    {
        std::lock_guard<std::mutex> lock(d.m);
        if (d.open)
            printfAt(LOG_NOTICE, "door stays open: caller %s barred (held by %s)\n", number ? number : "",
                     d.reason.c_str());
        else {
            printfAt(LOG_NOTICE, "door stays closed: caller %s barred\n", number ? number : "");
            statusDoorStaysClosed(std::string("caller ") + (number ? number : "") + " barred");
        }
    }
    startDetachedThread(blinkBody, nullptr, "pthread_create", LOG_ERR);
}

void doorSchedule(bool manual, int plan, bool byManual) {
    if (plan != kWeeklyPlan && plan != kOneDayPlan) plan = 0;
    Door& d = door();
    {
        std::lock_guard<std::mutex> lock(d.m);
        const bool took = (manual && !d.manual) || (!manual && plan != 0 && plan != d.plan);
        d.manual = manual;
        d.plan = plan;
        if (scheduleHolds(d)) {
            if (took) d.closeOwed.clear();  // from now on the schedule holds the door
            if (!d.open || took)
                setDoor(d, true, scheduleText(d), "open");
            else
                setDoorLines(1);
        } else if (!d.callers.empty() || d.failOpen) {
            keepHeld(d);  // another hold keeps the door open
        } else {
            if (d.open)
                setDoor(d, false, byManual ? "manual command" : "schedule", "closed");
            else
                setDoorLines(0);
        }
    }
    reportWithoutThread(d);
}

void doorFailOpen(bool unreachable) {
    Door& d = door();
    {
        std::lock_guard<std::mutex> lock(d.m);
        if (unreachable) {
            if (!d.failOpen)
                setDoor(d, true, "internet unreachable", "held open");
            else
                setDoorLines(1);
            d.failOpen = true;
        } else {
            d.failOpen = false;
            if (!d.callers.empty() || scheduleHolds(d)) {
                keepHeld(d);
            } else if (d.open) {
                setDoor(d, false, "internet back", "closed", d.closeOwed);
            } else {
                setDoorLines(0);
            }
            d.closeOwed.clear();
        }
    }
    reportWithoutThread(d);
}

void doorStop() {
    Door& d = door();
    {
        std::lock_guard<std::mutex> lock(d.m);
        d.stopping = true;
        d.timerWake.notify_all();
        d.reportWake.notify_all();
    }
    // A report under way ends with the stop (its transfer is aborted).
    if (d.timerRuns) {
        pthread_join(d.timer, nullptr);
        d.timerRuns = false;
    }
    {
        std::lock_guard<std::mutex> lock(d.m);
        const bool callerHeld = !d.callers.empty();
        d.callers.clear();
        d.closeOwed.clear();
        if (callerHeld) {
            if (scheduleHolds(d) || d.failOpen)
                keepHeld(d);
            else
                setDoor(d, false, "controller stopping", "closed");
        }
        d.finishing = true;
        d.reportWake.notify_all();
    }
    if (d.reporterRuns) {
        pthread_join(d.reporter, nullptr);
        d.reporterRuns = false;
        return;
    }
    std::unique_lock<std::mutex> lock(d.m);
    finalReport(d, lock);
}

bool doorIsOpen() {
    Door& d = door();
    std::lock_guard<std::mutex> lock(d.m);
    return d.open;
}

std::string doorReason() {
    Door& d = door();
    std::lock_guard<std::mutex> lock(d.m);
    return d.reason;
}

void doorUseTimes(long openingMillis, long blinkHalfMillis) {
    Door& d = door();
    std::lock_guard<std::mutex> lock(d.m);
    d.openingMillis = openingMillis;
    d.blinkHalfMillis = blinkHalfMillis > 0 ? blinkHalfMillis : 500;
}

void doorUseClock(DoorClock now) {
    Door& d = door();
    std::lock_guard<std::mutex> lock(d.m);
    d.clock = now;
    d.timerWake.notify_all();
}

void doorClockMoved() {
    Door& d = door();
    std::lock_guard<std::mutex> lock(d.m);
    d.timerWake.notify_all();
}

int relayOn() {
    // The caller being handled is the head of the caller slot.
    char number[kCallerNumberSize];
    inTelCopy(number);
    return doorCallerOpen(number);
}
