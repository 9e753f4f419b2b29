// The one owner of the door lines.
//
// The door is open while anything holds it: an accepted caller's opening
// (doorOpenTime seconds from its own start), a manual open or a weekly or
// one-day plan from the schedule, or fail-open while the internet cannot be
// reached. Every holder sets the lines as it always did (relay 1, relay 2,
// door lamp); a close is carried out only when no other hold remains, so one
// caller's time running out never shuts the door on the next caller, on a
// plan or on fail-open. One timer thread ends the callers' openings; the
// report of a real close and the door-closed push go out on a thread of
// their own, in order, so a slow server never delays the next close.
//
// Door reports reach the server in the order of the changes they tell.
//
// Each change of the door gets one line on standard output with its reason,
// e.g. "door open: caller 01012345678" or "door closed: opening time over".
#pragma once
#include <string>

// Starts the timer and the report thread (the first caller's opening starts
// them too, if this was not called).
void doorStart();

// A caller who passed the screening (relayOn's work): unless a plan or a
// manual open holds the door, the lines go on, the open door is reported on
// the calling thread and the caller's opening starts. Always 0.
int doorCallerOpen(const char* number);

// The timed opening for the caller at the head of the caller slot, unless the
// door is held open; always 0.
int relayOn();
// The door-closed push, naming the caller whose opening ended.
void SendNotiDoorClose(const char* callerNumber);

// A barred caller: the door stays as it is; only the line is written.
void doorCallerBarred(const char* number);

// What a schedule reply does to the lines. value 1 sets the lines and holds
// the door for the plan named by kind (1 manual command, 3 weekly plan,
// 4 one-day plan; another kind keeps the plan that holds it, or a manual
// command when none did); value 0 ends the plan's hold (kind 2: by a manual
// command, else by the schedule) and closes the door unless another holds it.
void doorPlan(int value, int kind);

// One internet check's result for fail-open: unreachable sets the lines on
// every call and holds the door; reachable ends that hold (and closes the
// door unless another holds it) once, on the change back.
void doorFailOpen(bool unreachable);

// The orderly stop: the timer and the report thread end, and the callers'
// openings under way are ended. Returns true when that closed the door (its
// lines are then off and the close is still to be reported by the caller of
// this function); a plan, a manual open or fail-open keeps the door as it is.
bool doorStop();

// The door as the lines show it, and the reason it last changed ("caller
// 01012345678", "schedule (weekly plan)", "opening time over", ...).
bool doorIsOpen();
std::string doorReason();
