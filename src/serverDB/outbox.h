// The controller's outbox: the store in use, the transport's verdict on each
// transfer (a history record not delivered is kept) and the wake-ups and quit
// of the sending thread (serverDB/outboxSender.h). Below the transport.
#pragma once
#include <curl/curl.h>

#include <deque>
#include <string>

#include "serverDB/outboxStore.h"

// What a transfer's data is to the outbox: a request made now, or a record
// of the store sent again by the sending thread's pass.
enum class OutboxUse { Request, Replay };

// The transport's verdict on one finished transfer of data to kind's endpoint:
// true when the server took it. For a request, a history record that was not
// delivered is kept, and a delivered request of any kind wakes the sending
// thread when records wait; a replayed record is only judged.
bool outboxAfterTransfer(const char* data, int kind, CURLcode res, long status,
                         OutboxUse use = OutboxUse::Request);

// Requests the management server took (a reply below 500), counted from
// the start: a report that was not taken is sent again once this moves on.
unsigned long outboxDeliveries();

// Installs the outbox in use (null before outboxStart; unit tests install their own).
void outboxUse(Outbox* box);
// Tells the live status how many records box holds. The count is read and
// told under one lock, so that of two threads telling it the last one told
// also read last.
void outboxTellWaiting(const Outbox& box);

// Hands a record (field text and kind, as getServerData takes them) to the
// sending thread (serverDB/outboxSender.h), which sends it ahead of the kept
// records and after those handed over before it; one that fails is kept like
// any other. Returns at once; false, with nothing taken, when no sending
// thread takes records (the caller then sends the record itself).
bool outboxHandOver(const char* data, int kind);

// A record handed over.
struct OutboxHanded {
    int kind = 0;
    std::string data;
};
// The sending thread's side of the hand-over: the oldest record handed over,
// and whether one waits.
bool outboxTakeHanded(OutboxHanded& next);
bool outboxHandedWaiting();
// Whether records are taken from now on; turned off, the records still
// handed over are given back, oldest first.
std::deque<OutboxHanded> outboxTakeHandOvers(bool on);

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
