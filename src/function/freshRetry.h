// A request that may be sent twice, on a kept-alive connection that may
// have died in silence.
//
// NAT and mobile middleboxes drop an idle connection's state without a word;
// the next request on it stalls until its time-out, where a fresh connection
// would have answered at once. So a request that goes out on a reused
// connection and has no reply begun within a short deadline (four of that
// connection's round trips as the kernel measures them, at least 1 s, and at
// most a third of [HTTP] timeout) is sent again on a fresh connection; the
// first complete reply wins and the other transfer is given up. A stalled
// connection is closed, not kept. Only for requests that are safe to send
// twice (questions and state reports); records keep their single send.
#pragma once
#include <curl/curl.h>

#include "function/httpPool.h"
#include "function/replyBuffer.h"

struct FreshRetryResult {
    CURLcode res = CURLE_OK;
    long status = 0;     // the winning reply's HTTP status
    bool resent = false;  // the request went out a second time
};

// Performs the request set up on handle once, as any other request.
FreshRetryResult performOnce(HttpHandle& handle);

// Performs the request set up on handle, whose body is received into reply
// (the handle's write data). The winner's body ends in reply either way.
FreshRetryResult performSafeTwice(HttpHandle& handle, ResponseBuffer* reply);

// The first-reply deadline for a connection whose smoothed round trip is
// rttMicros, under a whole-transfer limit of timeoutMs (0: none).
long freshRetryDeadlineMillis(long rttMicros, long timeoutMs);
