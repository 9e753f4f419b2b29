// A request sent again on a fresh connection when its kept-alive one stays
// silent past a few round trips.
//
// The request runs on the caller's thread as always (so it keeps the pooled
// handle's connections); its progress check, which libcurl calls about once
// a second while nothing moves, watches for the first reply bytes. Past the
// deadline it starts a copy of the request on a thread of its own, on a
// fresh connection; whichever completes first wins and the other is ended
// through its progress check.
#include "function/freshRetry.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "function/config.h"
#include "function/replyFraming.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr long kLeastMillis = 1000;
constexpr long kRoundTrips = 4;

// The kernel's smoothed round trip of the connection in use, in
// microseconds; 0 while it is not known.
long roundTripMicros(CURL* h) {
    curl_socket_t fd = CURL_SOCKET_BAD;
    if (curl_easy_getinfo(h, CURLINFO_ACTIVESOCKET, &fd) != CURLE_OK || fd == CURL_SOCKET_BAD) return 0;
    tcp_info info{};
    socklen_t len = sizeof info;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return 0;
    return static_cast<long>(info.tcpi_rtt);
}

struct Race {
    CURL* first = nullptr;
    void* mark = nullptr;  // the stop check's data
    long timeoutMs = 0;
    Clock::time_point start;
    long deadlineMs = -1;
    bool answered = false;  // the first connection's reply has begun (first thread only)
    CURL* copy = nullptr;
    ReplyBuffer copyReply;
    std::thread copyThread;
    std::atomic<bool> copyDone{false};
    CURLcode copyRes = CURLE_OK;  // written before copyDone
    long copyStatus = 0;
    std::atomic<bool> firstDone{false};  // the first one completed: the copy ends
};

int copyProgress(void* data, curl_off_t a, curl_off_t b, curl_off_t c, curl_off_t d) {
    auto* race = static_cast<Race*>(data);
    if (race->firstDone.load()) return 1;
    return httpStopProgress(race->mark, a, b, c, d);
}

// The same request again, on a connection of its own that is not kept.
bool startCopy(Race& race) {
    if (!race.copyReply.buf.bytes) return false;
    CURL* copy = curl_easy_duphandle(race.first);
    if (!copy) return false;
    curl_easy_setopt(copy, CURLOPT_WRITEDATA, &race.copyReply.buf);
    curl_easy_setopt(copy, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(copy, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(copy, CURLOPT_XFERINFOFUNCTION, copyProgress);
    curl_easy_setopt(copy, CURLOPT_XFERINFODATA, &race);
    // The pool's socket records belong to the pooled handle alone.
    curl_easy_setopt(copy, CURLOPT_OPENSOCKETFUNCTION, nullptr);
    curl_easy_setopt(copy, CURLOPT_OPENSOCKETDATA, nullptr);
    curl_easy_setopt(copy, CURLOPT_CLOSESOCKETFUNCTION, nullptr);
    curl_easy_setopt(copy, CURLOPT_CLOSESOCKETDATA, nullptr);
    race.copy = copy;
    try {
        race.copyThread = std::thread([&race] {
            // The copy's header lines and framing are its own, on its own thread.
            watchReplyFraming(race.copy);
            race.copyRes = replyFramingResult(race.copy, curl_easy_perform(race.copy));
            curl_easy_getinfo(race.copy, CURLINFO_RESPONSE_CODE, &race.copyStatus);
            race.copyDone.store(true);
        });
    } catch (const std::system_error&) {
        curl_easy_cleanup(copy);
        race.copy = nullptr;
        return false;
    }
    return true;
}

// The first request's progress check: the stop, the copy that won, and the
// deadline past which the copy starts.
int firstProgress(void* data, curl_off_t a, curl_off_t b, curl_off_t c, curl_off_t d) {
    auto* race = static_cast<Race*>(data);
    if (httpStopProgress(race->mark, a, b, c, d)) return 1;
    if (race->copy) return race->copyDone.load() && race->copyRes == CURLE_OK ? 1 : 0;
    if (race->answered) return 0;
    long code = 0;
    curl_easy_getinfo(race->first, CURLINFO_RESPONSE_CODE, &code);
    if (code != 0 || b > 0) {
        race->answered = true;
        return 0;
    }
    if (race->deadlineMs < 0) race->deadlineMs = freshRetryDeadlineMillis(roundTripMicros(race->first), race->timeoutMs);
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - race->start).count();
    if (spent >= race->deadlineMs && !startCopy(*race)) race->answered = true;  // no copy: the first one waits
    return 0;
}

}  // namespace

long freshRetryDeadlineMillis(long rttMicros, long timeoutMs) {
    long ms = std::max(kLeastMillis, kRoundTrips * std::max(rttMicros, 0L) / 1000);
    if (timeoutMs > 0) ms = std::min(ms, timeoutMs / 3);
    return ms;
}

FreshRetryResult performOnce(HttpHandle& handle) {
    FreshRetryResult out;
    out.res = replyFramingResult(handle.get(), curl_easy_perform(handle.get()));
    curl_easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &out.status);
    return out;
}

FreshRetryResult performSafeTwice(HttpHandle& handle, ResponseBuffer* reply) {
    if (!handle.reused() || !reply) return performOnce(handle);
    CURL* h = handle.get();
    FreshRetryResult out;
    Race race;
    race.first = h;
    race.mark = httpProgressMark();
    race.timeoutMs = config.httpTimeout > 0 ? static_cast<long>(std::min(config.httpTimeout, 86400)) * 1000L : 0;
    race.start = Clock::now();
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, firstProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &race);
    out.res = replyFramingResult(h, curl_easy_perform(h));
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &out.status);
    if (!race.copy) return out;

    out.resent = true;
    // The first complete reply wins: a first one that failed (or that the
    // copy's win ended) waits for the copy.
    if (out.res == CURLE_OK) race.firstDone.store(true);
    race.copyThread.join();
    if (out.res != CURLE_OK) {
        out.res = race.copyRes;
        out.status = race.copyStatus;
        std::free(reply->bytes);
        *reply = race.copyReply.buf;
        race.copyReply.release();
        handle.discard();  // the silent connection is not kept
    }
    curl_easy_cleanup(race.copy);
    return out;
}
