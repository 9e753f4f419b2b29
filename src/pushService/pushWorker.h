// The push worker: pushes are handed to one thread of their own, so that no
// caller, door report or schedule check waits for the phones.
//
// Every broadcast takes its sequence numbers when it is handed over and keeps
// the caller number and text it was given. The worker sends the pushes of a
// broadcast at once (multiplexed on one HTTP/2 connection where the endpoint
// offers it, else over parallel kept-alive connections), one broadcast after
// the other, so each phone gets its pushes in the order they were made. An
// endpoint that times out, refuses the connection or answers 429 or 5xx is
// rested for a while (its Retry-After honoured up to a bound); pushes that
// come up meanwhile are not tried. Every push that is not delivered leaves one
// line "FCM 전송 요청 실패: <why> (push <n>, phone <place> of <count>)".
#pragma once
#include "pushService/pushQueue.h"

// Hands one push per registered phone to the worker, carrying text and
// callerNumber (either may be empty). Returns at once.
void queueBroadcast(const char* text, const char* callerNumber);

// Starts the worker's thread, once. Pushes handed over while it does not run
// are not sent, each told with its line.
void startPushWorker();

// The shutdown: the worker sends what waits for at most budgetMs more, then
// every push still waiting or under way is given up with its line.
void beginPushDrain(long budgetMs);
// Waits for the worker to end (it ends within the drain's budget).
void endPushWorker();

// Tests: waits up to timeoutMs for every push handed over to be done with.
bool waitPushesDone(long timeoutMs);
// Tests: forgets the endpoints' rests.
void resetPushBackoff();
