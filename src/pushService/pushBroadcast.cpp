// The send of one broadcast by the push worker: the rests of the token and
// FCM endpoints (a failing endpoint is not asked again until its rest is
// over), the token for the batch, one more send with a new token when FCM
// refuses the old one, and the line of every push not delivered.
#include "pushService/pushWorkerInternal.h"

#include <algorithm>
#include <cstdio>
#include <curl/curl.h>
#include <mutex>
#include <vector>

#include "function/httpOptions.h"
#include "function/textTools.h"
#include "pushService/accessToken.h"
#include "pushService/push.h"

namespace pushworker {

void Worker::resetRests() {
    {
        std::lock_guard<std::mutex> lock(restMutex_);
        fcmRest_ = PushBackoff();
        tokenRest_ = PushBackoff();
    }
    // Pushes held for a rest go now.
    std::lock_guard<std::mutex> lock(mutex_);
    wake_.notify_all();
}

int64_t Worker::restLeft(const PushBackoff& rest) {
    std::lock_guard<std::mutex> lock(restMutex_);
    return rest.remaining(monotonicMillis());
}

int64_t Worker::restsLeft() { return std::max(restLeft(fcmRest_), restLeft(tokenRest_)); }

void Worker::noteOutcome(PushBackoff& rest, bool rests, long retryAfter) {
    std::lock_guard<std::mutex> lock(restMutex_);
    if (rests)
        rest.failed(monotonicMillis(), retryAfter);
    else
        rest.succeeded();
}

void Worker::describe(char* out, size_t cap, CURLcode result, long status, long retryAfter) {
    if (result == CURLE_ABORTED_BY_CALLBACK)
        formatCut(out, cap, "cut short by the stop");
    else if (result != CURLE_OK)
        formatCut(out, cap, "%s", curl_easy_strerror(result));
    else if (retryAfter > 0)
        formatCut(out, cap, "HTTP %ld, retry after %ld s", status, retryAfter);
    else
        formatCut(out, cap, "HTTP %ld", status);
}

bool Worker::access(Access& access, const std::vector<PushJob*>& jobs) {
    Token token(*this);
    const bool got = obtainAccess(access, &token);
    const bool asked = token.transfer.handle != nullptr;
    if (asked) noteOutcome(tokenRest_, pushFailureRests(token.result, token.httpStatus), token.transfer.retryAfter);
    if (got) return true;
    char why[160];
    if (token.fetched && !asked) {
        const int64_t left = restLeft(tokenRest_);
        if (left > 0)
            formatCut(why, sizeof why, "not tried, the token endpoint rests %lld s more",
                      static_cast<long long>((left + 999) / 1000));
        else
            formatCut(why, sizeof why, "no access token");
    } else if (asked && token.result == CURLE_OK && token.httpStatus >= 200 && token.httpStatus <= 299) {
        formatCut(why, sizeof why, "no access token in the token endpoint's answer");
    } else if (asked) {
        char status[96];
        describe(status, sizeof status, token.result, token.httpStatus, token.transfer.retryAfter);
        formatCut(why, sizeof why, "no access token, token endpoint: %s", status);
    } else {
        formatCut(why, sizeof why, "no access token");
    }
    for (const PushJob* job : jobs) reportUnsent(*job, why);
    return false;
}

void Worker::sendBatch(std::vector<PushJob>& batch) {
    std::vector<PushJob*> jobs;
    for (PushJob& job : batch) {
        // Compare and set in one step: the same number never goes out twice.
        if (oldNoti.exchange(job.seq) == job.seq) continue;
        std::fputs("=== Firebase FCM Push from Raspberry Pi(C) ===\n", stdout);
        jobs.push_back(&job);
    }
    std::fflush(stdout);
    if (jobs.empty()) return;

    const int64_t resting = restLeft(fcmRest_);
    if (resting > 0) {
        char why[96];
        formatCut(why, sizeof why, "not tried, the FCM endpoint rests %lld s more",
                  static_cast<long long>((resting + 999) / 1000));
        for (const PushJob* job : jobs) reportUnsent(*job, why);
        return;
    }

    Access first;
    if (!access(first, jobs)) return;
    std::vector<Send> sends(jobs.size());
    std::vector<Send*> pending;
    for (size_t i = 0; i < jobs.size(); ++i) {
        sends[i].job = jobs[i];
        pending.push_back(&sends[i]);
    }
    sendAll(pending, first);

    // FCM no longer takes the token: fetch a new one at once and send those once more.
    std::vector<Send*> refused;
    for (Send& s : sends)
        if (!s.failure && s.transfer.result == CURLE_OK && s.transfer.httpStatus == 401) refused.push_back(&s);
    if (!refused.empty()) {
        dropAccess(first.generation);
        Access fresh;
        std::vector<PushJob*> again;
        for (Send* s : refused) again.push_back(s->job);
        if (!access(fresh, again)) {
            for (Send* s : refused) s->failure = "";  // reported already
        } else {
            sendAll(refused, fresh);
            for (Send* s : refused)
                if (!s->failure && s->transfer.result == CURLE_OK && s->transfer.httpStatus == 401)
                    dropAccess(fresh.generation);
        }
    }

    bool rests = false, answered = false;
    long retryAfter = 0;
    for (Send& s : sends) {
        if (s.failure) {
            if (*s.failure) reportUnsent(*s.job, s.failure);
            continue;
        }
        const Transfer& t = s.transfer;
        if (pushFailureRests(t.result, t.httpStatus)) {
            rests = true;
            retryAfter = std::max(retryAfter, t.retryAfter);
        } else if (t.result == CURLE_OK) {
            answered = true;
        }
        if (t.result == CURLE_OK && t.httpStatus >= 200 && t.httpStatus <= 299) continue;
        char why[128];
        describe(why, sizeof why, t.result, t.httpStatus, t.retryAfter);
        reportUnsent(*s.job, why);
        if (t.result == CURLE_OK)
            reportFailedStatus("POST", s.url.c_str(), t.httpStatus);
        else
            reportFailedRequest("POST", s.url.c_str(), curl_easy_strerror(t.result));
    }
    if (rests || answered) noteOutcome(fcmRest_, rests, retryAfter);
}

}  // namespace pushworker
