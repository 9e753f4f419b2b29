// The holds on the door, the one timer that ends the callers' openings and
// the thread that reports the real closes.
#include "vexlon/door.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "function/console.h"
#include "pushService/pushWorker.h"
#include "serverDB/schedule.h"
#include "serverDB/seam.h"
#include "function/callerSlot.h"
#include "function/config.h"
#include "vexlon/gpio.h"
#include "function/status.h"

namespace {

using Clock = std::chrono::steady_clock;

// The plan kinds a schedule reply names.
constexpr int kManualOpen = 1;
constexpr int kManualClose = 2;
constexpr int kWeeklyPlan = 3;
constexpr int kOneDayPlan = 4;

struct CallerHold {
    std::string number;
    Clock::time_point end;
};

struct Door {
    std::mutex m;
    std::condition_variable timerWake;   // a caller's opening began, or the stop
    std::condition_variable reportWake;  // a close to report, an open report done, or the stop
    std::vector<CallerHold> callers;
    int plan = 0;           // 0 none, else kManualOpen, kWeeklyPlan or kOneDayPlan
    bool failOpen = false;  // the internet cannot be reached
    bool open = false;      // the lines as last set by a hold
    std::string reason = "not opened yet";
    bool stopping = false;
    // The caller whose opening ended while fail-open still held the door: its
    // close is reported, and pushed, when the door really closes.
    std::string closeOwed;
    // The door reports go to the server in the order of the changes they
    // tell: each takes a ticket and waits until every earlier one is done.
    long nextTicket = 0;
    std::set<long> unreported;
    std::deque<std::pair<long, std::string>> closes;  // callers whose opening ended with a real close
    std::thread timer;
    std::thread reporter;
};

// Never destroyed: the report thread may still be inside a request while the
// process ends.
Door& door() {
    static Door* d = new Door;
    return *d;
}

const char* planText(int plan) {
    switch (plan) {
    case kWeeklyPlan: return "schedule (weekly plan)";
    case kOneDayPlan: return "schedule (one-day plan)";
    default: return "manual command";
    }
}

// With d.m held: the door line and the state others read.
void say(Door& d, bool open, const std::string& reason, const char* verb) {
    d.open = open;
    d.reason = reason;
    printfAt(LOG_NOTICE, "door %s: %s\n", verb, reason.c_str());
    statusDoor(open, reason);
}

// With d.m held: true when a hold other than the callers' keeps the door open.
bool heldOtherwise(const Door& d) { return d.plan != 0 || d.failOpen; }

// With d.m held, after a close was dropped: the reason becomes the hold that
// keeps the door open now (no line, as the lines did not change).
void keepHeld(Door& d) {
    if (d.failOpen)
        d.reason = "internet unreachable";
    else if (d.plan != 0)
        d.reason = planText(d.plan);
    else if (!d.callers.empty())
        d.reason = "caller " + d.callers.back().number;
    statusDoor(d.open, d.reason);
}

// With d.m held: the report (and push) of a real close, behind the reports
// of the changes before it.
void queueCloseLocked(Door& d, const std::string& number) {
    const long ticket = d.nextTicket++;
    d.unreported.insert(ticket);
    d.closes.emplace_back(ticket, number);
    d.reportWake.notify_all();
}

// With d.m held: true when ticket is the oldest report not yet made.
bool reportsTurn(const Door& d, long ticket) {
    return !d.unreported.empty() && *d.unreported.begin() == ticket;
}

void timerBody() {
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
        if (Clock::now() < end) {
            d.timerWake.wait_until(lock, end);
            continue;
        }
        // This caller's opening is over; the door closes only when nothing
        // else holds it.
        const std::string number = first->number;
        d.callers.erase(first);
        if (!d.callers.empty() || heldOtherwise(d)) {
            // A plan reports its own close; fail-open reports nothing.
            if (d.callers.empty() && d.plan == 0) d.closeOwed = number;
            keepHeld(d);
            continue;
        }
        setDoorLines(0);
        say(d, false, "opening time over", "closed");
        queueCloseLocked(d, number);
    }
}

void reporterBody() {
    Door& d = door();
    std::unique_lock<std::mutex> lock(d.m);
    for (;;) {
        // A close is reported after the open reports that went before it.
        d.reportWake.wait(lock, [&] { return d.stopping || (!d.closes.empty() && reportsTurn(d, d.closes.front().first)); });
        if (d.stopping) return;
        const auto [ticket, number] = d.closes.front();
        d.closes.pop_front();
        lock.unlock();
        serverEffects().sendDoorStatus(0);
        if (config.sendCloseDoor == 1) SendNotiDoorClose(number.c_str());
        lock.lock();
        d.unreported.erase(ticket);
        d.reportWake.notify_all();
    }
}

// With d.m held: the two threads, started once.
void startThreadsLocked(Door& d) {
    if (d.stopping) return;
    try {
        if (!d.timer.joinable()) d.timer = std::thread(timerBody);
        if (!d.reporter.joinable()) d.reporter = std::thread(reporterBody);
    } catch (const std::system_error& e) {
        fprintfAt(stderr, LOG_ERR, "pthread_create: %s\n", e.what());
    }
}

}  // namespace

void doorStart() {
    Door& d = door();
    std::lock_guard<std::mutex> lock(d.m);
    startThreadsLocked(d);
}

int doorCallerOpen(const char* number) {
    if (!number) number = "";
    Door& d = door();
    long ticket = 0;
    {
        std::lock_guard<std::mutex> lock(d.m);
        // A plan or a manual open holds the door already: the caller walks in.
        if (bSchedule.load() || bNow.load()) {
            printfAt(LOG_NOTICE, "door stays open: caller %s (held by %s)\n", number, d.reason.c_str());
            return 0;
        }
        const int seconds = std::max(config.doorOpenTime, 0);  // a negative time holds the door for 0 s
        d.callers.push_back({number, Clock::now() + std::chrono::seconds(seconds)});
        d.closeOwed.clear();  // this caller's own close will be reported
        setDoorLines(1);
        say(d, true, std::string("caller ") + number, "open");
        // The report's place in line is taken with the change it tells.
        ticket = d.nextTicket++;
        d.unreported.insert(ticket);
        startThreadsLocked(d);
        d.timerWake.notify_all();
    }
    std::unique_lock<std::mutex> lock(d.m);
    // The open is reported on this thread, once the closes before it are.
    // Without a reporter thread (it could not be started) no close before it is
    // ever told: it is told at once.
    d.reportWake.wait(lock, [&] { return d.stopping || !d.reporter.joinable() || reportsTurn(d, ticket); });
    lock.unlock();
    serverEffects().sendDoorStatus(1);
    lock.lock();
    d.unreported.erase(ticket);
    d.reportWake.notify_all();
    return 0;
}

void doorCallerBarred(const char* number) {
    Door& d = door();
    std::lock_guard<std::mutex> lock(d.m);
    if (d.open)
        printfAt(LOG_NOTICE, "door stays open: caller %s barred (held by %s)\n", number ? number : "", d.reason.c_str());
    else {
        printfAt(LOG_NOTICE, "door stays closed: caller %s barred\n", number ? number : "");
        statusDoorStaysClosed(std::string("caller ") + (number ? number : "") + " barred");
    }
}

void doorPlan(int value, int kind) {
    Door& d = door();
    std::lock_guard<std::mutex> lock(d.m);
    if (value) {
        const int plan = (kind == kManualOpen || kind == kWeeklyPlan || kind == kOneDayPlan) ? kind
                         : d.plan != 0 ? d.plan
                                       : kManualOpen;
        setDoorLines(1);
        const bool news = !d.open || d.plan != plan;
        d.plan = plan;
        d.closeOwed.clear();  // from now on the schedule reports the door
        if (news) say(d, true, planText(plan), "open");
        return;
    }
    d.plan = 0;
    if (!d.callers.empty() || d.failOpen) {  // another hold keeps the door open
        keepHeld(d);
        return;
    }
    setDoorLines(0);
    if (d.open) say(d, false, kind == kManualClose ? "manual command" : "schedule", "closed");
}

void doorFailOpen(bool unreachable) {
    Door& d = door();
    std::lock_guard<std::mutex> lock(d.m);
    if (unreachable) {
        setDoorLines(1);
        if (!d.failOpen) say(d, true, "internet unreachable", "held open");
        d.failOpen = true;
        return;
    }
    d.failOpen = false;
    if (!d.callers.empty() || d.plan != 0) {
        keepHeld(d);
        return;
    }
    setDoorLines(0);
    if (d.open) say(d, false, "internet back", "closed");
    if (!d.closeOwed.empty()) {
        queueCloseLocked(d, d.closeOwed);
        d.closeOwed.clear();
    }
}

bool doorStop() {
    Door& d = door();
    {
        std::lock_guard<std::mutex> lock(d.m);
        d.stopping = true;
        d.timerWake.notify_all();
        d.reportWake.notify_all();
    }
    // A report under way ends with the stop (its transfer is aborted).
    if (d.timer.joinable()) d.timer.join();
    if (d.reporter.joinable()) d.reporter.join();
    std::lock_guard<std::mutex> lock(d.m);
    const bool callerHeld = !d.callers.empty();
    d.callers.clear();
    d.closeOwed.clear();
    d.closes.clear();
    d.unreported.clear();
    if (!callerHeld) return false;
    if (heldOtherwise(d)) {
        keepHeld(d);
        return false;
    }
    setDoorLines(0);
    say(d, false, "controller stopping", "closed");
    return true;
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

int relayOn() {
    // The caller being handled is the head of the caller slot.
    char number[kCallerNumberSize];
    inTelCopy(number);
    return doorCallerOpen(number);
}

void SendNotiDoorClose(const char* callerNumber) { queueBroadcast("문닫힘", callerNumber); }
