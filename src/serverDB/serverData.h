// A request to the management web service with its reply handled: the table
// of which handler reads each kind's reply sits here, above the transport and
// the handlers, so neither has to know the other.
#pragma once

// Sends the form (prefix, "&", data) to serverAddress + aspFile[kind], waits,
// and hands a completed reply to the kind's handler. Result: the registry
// handler's result for kind 1, otherwise 0.
int getServerData(const char* data, int kind);
