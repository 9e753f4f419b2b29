// A request to the management web service with its reply handled: the table
// of which handler reads each kind's reply sits here, above the transport and
// the handlers, so neither has to know the other.
#pragma once
#include "serverDB/outbox.h"
#include "serverDB/seam.h"

// Sends the form (prefix, "&", data) to serverAddress + aspFile[kind], waits,
// and hands a completed reply to the kind's handler. Result: the registry
// handler's result for kind 1, 1 for a screening reply handled (kind 3),
// otherwise 0; and whether the server took the
// request (use: a request made now or a replayed record, serverDB/outbox.h).
RequestOutcome serverRequest(const char* data, int kind, OutboxUse use = OutboxUse::Request);
// The handler's result of serverRequest alone.
int getServerData(const char* data, int kind);
