// The door unit: the state its holds and its report thread share beyond
// door.h (namespace doorinternal). Every field is guarded by Door::m.
#pragma once
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <pthread.h>
#include <string>
#include <vector>

namespace doorinternal {

using Clock = std::chrono::steady_clock;

struct CallerHold {
    std::string number;
    Clock::time_point end;
};

// One change of the relays to tell the server, and the caller to name in the
// door-closed push that follows it (empty: no push).
struct Report {
    int state;
    std::string pushFor;
};

struct Door {
    std::mutex m;
    std::condition_variable timerWake;   // a caller's opening began, or the stop
    std::condition_variable reportWake;  // a change to report, or the stop
    std::vector<CallerHold> callers;
    bool manual = false;    // a manual open is in force
    int plan = 0;           // 0 none, else the weekly or the one-day plan
    bool failOpen = false;  // the internet cannot be reached
    bool open = false;      // the lines as last set by a hold
    std::string reason = "not opened yet";
    bool stopping = false;
    bool finishing = false;  // the stop's changes are made: the last report may go
    // The caller whose opening ended while fail-open alone still held the
    // door: the door-closed push names it when the door really closes.
    std::string closeOwed;
    std::deque<Report> reports;
    int told = -1;          // the state the server last took; -1 none yet
    bool owed = false;      // the last report was not taken
    int owedState = 0;
    unsigned long owedMark = 0;  // deliveries counted when it failed
    long openingMillis = -1;
    long blinkHalfMillis = 500;
    Clock::time_point (*clock)() = nullptr;  // a DoorClock; null: the steady clock
    int blinks = 0;         // barred callers' blink patterns under way
    pthread_t timer{};
    pthread_t reporter{};
    bool timerRuns = false;     // the timer thread was started
    bool reporterRuns = false;  // the report thread was started
};

// Never destroyed: the report thread may still be inside a request while the
// process ends.
Door& door();

// With d.m held: a change of the relays is queued for the report thread
// (pushFor: the caller the door-closed push names, empty for none).
void queueReport(Door& d, int state, const std::string& pushFor);

// The report thread's body (arg unused).
void* reporterBody(void*);

// Without a report thread (it could not be started) the changes are
// reported on the thread that made them, in order, once the lock is given up.
void reportWithoutThread(Door& d);

// The stop's last report: only the latest state counts, and only when the
// server does not have it yet. Pushes still queued are not sent at a stop.
// Called with d.m held by lock; gives it up while the report is sent.
void finalReport(Door& d, std::unique_lock<std::mutex>& lock);

}  // namespace doorinternal
