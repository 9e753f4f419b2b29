// The bounded queue of waiting pushes, the rest of a failing endpoint and
// the reading of an endpoint's answer for it.
#include "pushService/pushQueue.h"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <curl/curl.h>
#include <iterator>
#include <utility>

bool PushQueue::put(PushJob job, PushJob& dropped) {
    bool full = capacity_ == 0 || jobs_.size() >= capacity_;
    if (full && capacity_ == 0) {
        dropped = std::move(job);
        return true;
    }
    if (full) {
        dropped = std::move(jobs_.front());
        jobs_.pop_front();
    }
    jobs_.push_back(std::move(job));
    return full;
}

std::vector<PushJob> PushQueue::takeBatch() {
    std::vector<PushJob> batch;
    while (!jobs_.empty()) {
        const PushJob& next = jobs_.front();
        const bool repeats = std::any_of(batch.begin(), batch.end(),
                                         [&next](const PushJob& j) { return j.phone == next.phone; });
        if (repeats) break;
        batch.push_back(std::move(jobs_.front()));
        jobs_.pop_front();
    }
    return batch;
}

std::vector<PushJob> PushQueue::takeAll() {
    std::vector<PushJob> all(std::make_move_iterator(jobs_.begin()), std::make_move_iterator(jobs_.end()));
    jobs_.clear();
    return all;
}

std::vector<PushJob> PushQueue::takeMadeBefore(int64_t madeBefore) {
    std::vector<PushJob> old;
    for (auto it = jobs_.begin(); it != jobs_.end();) {
        if (it->madeMs < madeBefore) {
            old.push_back(std::move(*it));
            it = jobs_.erase(it);
        } else {
            ++it;
        }
    }
    return old;
}

void PushBackoff::failed(int64_t now, long retryAfterSec) {
    ++failures_;
    int64_t rest;
    if (retryAfterSec > 0) {
        rest = retryAfterSec >= kPushBackoffMaxMs / 1000 ? kPushBackoffMaxMs : retryAfterSec * 1000;
    } else {
        rest = kPushBackoffFirstMs;
        for (int i = 1; i < failures_ && rest < kPushBackoffMaxMs; ++i) rest *= 2;
        rest = std::min(rest, kPushBackoffMaxMs);
    }
    until_ = now + rest;
}

bool pushFailureRests(int curlCode, long httpStatus) {
    if (curlCode == CURLE_ABORTED_BY_CALLBACK) return false;  // our own stop, not the endpoint
    if (curlCode != CURLE_OK) return true;
    return httpStatus == 429 || httpStatus >= 500;
}

long parseRetryAfter(const char* value, long long nowEpoch) {
    if (!value) return 0;
    while (*value == ' ' || *value == '\t') ++value;
    if (std::isdigit(static_cast<unsigned char>(*value))) {
        long long seconds = 0;
        for (; std::isdigit(static_cast<unsigned char>(*value)); ++value) {
            seconds = seconds * 10 + (*value - '0');
            if (seconds > 86400) seconds = 86400;
        }
        while (*value == ' ' || *value == '\t' || *value == '\r' || *value == '\n') ++value;
        return *value == '\0' ? static_cast<long>(seconds) : 0;
    }
    if (*value == '\0') return 0;
    const time_t at = curl_getdate(value, nullptr);
    if (at <= 0 || at <= nowEpoch) return 0;
    return static_cast<long>(std::min<long long>(at - nowEpoch, 86400));
}
