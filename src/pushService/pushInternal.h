// What the push sender shares with the push worker: the cached access token
// and the forming of one FCM message.
#pragma once
#include <curl/curl.h>

#include <string>

#include "pushService/heapText.h"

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

// The FCM message body and send address for one phone, every value escaped.
bool formMessage(CURL* handle, const char* projectId, const char* title, const char* text,
                 const char* phoneToken, const char* callerNumber, std::string& body, std::string& url);
