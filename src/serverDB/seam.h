// What the management web service does to the rest of the controller, as
// replaceable hooks, and the reply rules over a parsed document or a given day.
// Production code never changes the hooks; unit tests swap them (through
// ScopedServerEffects) to run the reply handlers without network, GPIO or threads.
#pragma once
#include <cstddef>
#include <ctime>
#include <functional>
#include <libxml/tree.h>

// What a request came to: its reply handler's result (0 without one) and
// whether the server took it (a request that was never sent counts as
// taken). A bare handler result is a taken request's.
struct RequestOutcome {
    RequestOutcome(int handled = 0, bool tookIt = true) : result(handled), taken(tookIt) {}
    int result;
    bool taken;
};

// What the schedule asks of the door after a row, or at the end of a reply
// that held no opening: the line state decided (1 on, 0 off), a manual open
// in force, the plan that holds the door (3 weekly, 4 one-day, 0 none) and
// whether a manual close decided it.
struct ScheduleHold {
    int lines = 0;
    bool manual = false;
    int plan = 0;
    bool byManual = false;
};

struct ServerEffects {
    std::function<void(const ScheduleHold& hold)> setDoorLines;  // the door to the schedule's hold
    std::function<int()> relayOn;                         // timed opening for a caller
    std::function<void()> startBlink;                     // black_thread, detached
    std::function<void()> runLampGap;                     // run lamp off, relit 2 s after the last gap
    std::function<void(const char* text)> broadcast;      // push to every recipient
    std::function<int(int state)> sendDoorStatus;         // door state report; 0 when the server took it
    std::function<void(const char* number)> doorClosedPush;  // the door-closed push naming a caller
    std::function<void()> updateRunTime;                  // running-time report
    std::function<RequestOutcome(const char* data, int kind)> request;  // serverRequest
};

// The hooks in force: none until the program binds the real ones
// (bindServerEffects, vexlon/effects.h) before any request, door or line
// work starts. Read from any thread; only tests replace them, and only while
// no request or door thread of this module is running.
ServerEffects& serverEffects();

// Installs a set of hooks for a scope and puts the previous set back after.
class ScopedServerEffects {
public:
    explicit ScopedServerEffects(ServerEffects replacement);
    ~ScopedServerEffects();
    ScopedServerEffects(const ScopedServerEffects&) = delete;
    ScopedServerEffects& operator=(const ScopedServerEffects&) = delete;

private:
    ServerEffects saved_;
};

// The schedule reply applied to the door state, with today's weekday attribute
// name (e.g. "FMON", "FRI") and the one-day plan key "1YYYYMMDD" given.
// parseXMLResponseSch calls it with the values of the local clock.
void applyScheduleReply(const char* reply, const char* weekName, const char* schToday);

// "1" followed by the date of t as YYYYMMDD (cap 10 in use).
void makeSchToday(const struct tm& t, char* out, size_t cap);

// The registry rule over an already parsed reply (the document stays the
// caller's): "Empty XML document" when it has no root. Same result as
// parseXMLResponseNotification. The registry must have been cleared before.
int applyNotificationDoc(xmlDocPtr doc);
