// The caller numbers handed from the caller-ID reader to the main loop.
//
// The reader appends each accepted number; the main loop handles the number
// at the head (screening, call record, pushes) and then removes exactly that
// number. Numbers that arrive while a call is being handled wait behind it in
// arrival order, so no caller is overwritten or emptied unhandled, and every
// module that shows "the caller" during a call sees that call's own number.
#pragma once
#include <cstddef>

// Text capacity of one caller number: 13 characters and a terminator.
constexpr size_t kCallerNumberSize = 14;
// Numbers that may wait at once; a call takes one main-loop pass or a few
// web requests, so a handful covers any burst a phone line can produce.
constexpr size_t kCallerQueueSize = 8;

// Reader: appends number (cut to 13 characters). Returns false, and keeps
// nothing, when number is empty or kCallerQueueSize numbers already wait.
bool callerSlotPut(const char* number);

// True when no number waits.
bool inTelEmpty();

// The number at the head (the call being handled, or the next one) into out
// (capacity at least kCallerNumberSize); the empty text when none waits.
void inTelCopy(char* out);

// Main loop: removes the head when it still holds number and returns true;
// otherwise changes nothing and returns false.
bool callerSlotDone(const char* number);

// Numbers waiting, the head included.
size_t callerSlotCount();

// Main loop: sleeps up to millis milliseconds, less when a number waits or
// arrives meanwhile, so a caller is handled without waiting out the pause.
// True when a number waits.
bool callerSlotWait(long millis);

// Forgets every waiting number.
void callerSlotReset();

// Set the slot outright, for tests and tools that stand in for a call:
// afterwards exactly number waits (nothing, for an empty number) / nothing waits.
void inTelStore(const char* number);
void inTelClear();
