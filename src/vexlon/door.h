// The one owner of the door lines.
//
// The door is open while anything holds it: an accepted caller's opening
// (doorOpenTime seconds from its own start), a manual open, a weekly or
// one-day plan from the schedule, or fail-open while the internet cannot be
// reached. Every holder sets the lines as it always did (relay 1, relay 2,
// door lamp); a close is carried out only when no other hold remains, so one
// hold's end never shuts the door on another hold. One timer thread ends the
// callers' openings.
//
// The door unit is the only sender of door reports: every change of the
// relays is reported once, by one report thread, in the order the changes
// happened, so the server's last report is the relays' state. A report the
// server did not take is sent again, with the state of that moment, once a
// request to the server goes through; a newer change makes it moot. The
// door-closed push follows the report of the close that a caller's opening
// ended.
//
// Each change of the door gets one line on standard output with its reason,
// e.g. "door open: caller 01012345678" or "door closed: opening time over".
#pragma once
#include <chrono>
#include <string>

// Starts the timer and the report thread, before any change. Returns 0, or
// the error of the timer's start (told on stderr): without the timer no
// opening ends. Without the report thread the changes are reported on the
// threads that make them.
int doorStart();

// A caller who passed the screening (relayOn's work): the caller's opening
// starts, and the lines go on unless a plan or a manual open holds the door
// already. The report goes out on the report thread. Always 0.
int doorCallerOpen(const char* number);

// The timed opening for the caller at the head of the caller slot; always 0.
int relayOn();
// The door-closed push, naming the caller whose opening ended.
void SendNotiDoorClose(const char* callerNumber);

// A barred caller: the door stays as it is; the line is written and the door
// lamp blinks seven times, then shows the door's state again.
void doorCallerBarred(const char* number);

// What the schedule holds after a reply's row (or after the reply): a manual
// open in force, and the plan that holds the door (0 none, 3 weekly plan,
// 4 one-day plan). While either holds, the lines are set on; when neither
// does, the schedule's hold ends and the door closes unless a caller or
// fail-open still holds it (byManual: a manual close ended it).
void doorSchedule(bool manual, int plan, bool byManual);

// One internet check's result for fail-open: unreachable sets the lines on
// every call and holds the door; reachable ends that hold (and closes the
// door unless another holds it) once, on the change back.
void doorFailOpen(bool unreachable);

// The orderly stop: the timer ends and the callers' openings under way are
// ended (a plan, a manual open or fail-open keeps the door as it is). The
// report thread then tells the server the door's last state, if it does not
// have it yet, within a short limit of its own, and ends.
void doorStop();

// The door as the lines show it, and the reason it last changed ("caller
// 01012345678", "schedule (weekly plan)", "opening time over", ...).
bool doorIsOpen();
std::string doorReason();

// The length of a caller's opening in milliseconds (negative: doorOpenTime
// seconds, the default) and of each half of a barred caller's blink (500 ms
// by default). For tests that run many openings in a short time.
void doorUseTimes(long openingMillis, long blinkHalfMillis);

// The clock the callers' openings are timed by: the steady clock unless
// given another (null: the steady clock again). A test that gives its own
// clock calls doorClockMoved after each move, so that the timer looks at the
// clock again; the openings are then timed without waiting them out.
using DoorClock = std::chrono::steady_clock::time_point (*)();
void doorUseClock(DoorClock now);
void doorClockMoved();
