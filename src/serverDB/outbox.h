// The controller's outbox: the store in use, the transport's verdict on each
// transfer (a history record not delivered is kept) and the wake-ups and quit
// of the sending thread (serverDB/outboxSender.h). Below the transport.
#pragma once
#include <curl/curl.h>

#include "serverDB/outboxStore.h"

// The transport's verdict on one finished transfer of data to kind's endpoint.
// A history record that was not delivered is kept; a delivered request of any
// kind wakes the sending thread when records wait.
void outboxAfterTransfer(const char* data, int kind, CURLcode res, long status);

// Requests the management server took (a reply below 500), counted from
// the start: a report that was not taken is sent again once this moves on.
unsigned long outboxDeliveries();
// Starts a verdict on this thread: true until a transfer made on it says
// otherwise. outboxTaken() reads it after the request.
void outboxVerdictBegin();
bool outboxTaken();

// Installs the outbox in use (null before outboxStart; unit tests install their own).
void outboxUse(Outbox* box);
// Tells the live status how many records box holds. The count is read and
// told under one lock, so that of two threads telling it the last one told
// also read last.
void outboxTellWaiting(const Outbox& box);

// The sending thread's side.
// Waits up to ms for a wake-up: a delivered request while records wait, or the quit.
void outboxWaitWake(long ms);
// The quit of the sending thread: set by outboxStop, cleared by outboxStart.
void outboxSetQuit(bool quit);
bool outboxQuitting();
// Whether the management server answered the last request made to it; a
// pass that met two refusals in a row sets it back to no.
bool outboxServerAnswering();
void outboxServerFailing();
// Runs send on this thread with the transport's verdict on its transfer
// written to the result instead of keeping the record a second time.
bool outboxReplay(void (*send)(const OutboxRecord&), const OutboxRecord& record);
