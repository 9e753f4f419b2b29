// The controller's outbox sender: the thread that sends the waiting records
// again, oldest first, while the management server answers.
#pragma once

// Opens the outbox file "outbox" in the working directory with [OUTBOX] max,
// prints how many records wait (when any) and starts the thread that sends
// them whenever a request to the management server succeeds. Called once at
// start-up on the main thread, before any report is sent.
void outboxStart();

// Stops the sending thread and waits for it (at most the request under way),
// then sends the records still handed over, in order, within
// kOutboxHandedOverMillis in all; those it leaves are kept. Called by the
// shutdown before the "End" log entry, so that no replay runs beside it and
// a failed entry is kept behind whatever still waits.
void outboxStop();

// What the shutdown gives the records still handed over, all together.
constexpr long kOutboxHandedOverMillis = 500;
