// The access token of the pushes and its lifetime: one token shared by every
// push and thread, obtained with the service-account document's signed
// assertion, kept until shortly before it expires, dropped when FCM refuses it.
#pragma once
#include <curl/curl.h>

#include <chrono>
#include <string>

#include "pushService/heapText.h"

// Examines the service-account document once at start-up: names on standard
// error what makes it unusable (never its content), and warns when group or
// others may read it. Pushes report it again only after it has changed.
void checkPushAccount();
// Obtains one access token from [PUSH] tokenUrl with the document of
// [PUSH] account, as a push would, and drops it: empty when that worked,
// otherwise what failed. The pushes' cached token is left alone.
std::string tryAccessToken();

// The clock that ages the cached access token (steady clock by default);
// tests pass their own, null puts the steady clock back.
using PushClock = std::chrono::steady_clock::time_point (*)();
void setPushClock(PushClock clock);

// A token to send with, copied out of the cache.
struct Access {
    secret_ptr token;
    std::string projectId;
    unsigned long generation = 0;
};

// How a token request is made and what became of it, for a sender that runs
// its transfers itself and rests an endpoint that fails.
struct TokenHook {
    virtual ~TokenHook() = default;
    // False while the token endpoint is being rested: no request is made.
    virtual bool mayFetch() = 0;
    // A handle carrying the common options (applyHttpSettings) for the request.
    virtual CURL* handle() = 0;
    // Runs the prepared transfer to its end.
    virtual CURLcode perform(CURL* handle) = 0;

    bool fetched = false;  // a new token was needed
    CURLcode result = CURLE_OK;
    long httpStatus = 0;
};

// Gives the cached token while it is good for this document and endpoint;
// otherwise reads the document, signs an assertion and fetches a new one
// (through hook when given). False when there is no token to send with.
bool obtainAccess(Access& access, TokenHook* hook = nullptr);

// Drops the cached token when it is still the one given out with generation.
void dropAccess(unsigned long generation);

