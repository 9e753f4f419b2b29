// The push worker's queue of waiting pushes, the rest of a failing endpoint,
// and the reading of Retry-After and of which outcomes rest an endpoint.
#include <gtest/gtest.h>

#include <curl/curl.h>

#include <cstdint>
#include <vector>

#include "pushService/pushQueue.h"

namespace {

PushJob job(int seq, const char* phone) {
    PushJob j;
    j.seq = seq;
    j.phone = phone;
    return j;
}

std::vector<int> seqs(const std::vector<PushJob>& jobs) {
    std::vector<int> out;
    for (const auto& j : jobs) out.push_back(j.seq);
    return out;
}

TEST(PushQueue, FullQueueDropsTheOldestAndBatchesNeverRepeatAPhone) {
    PushQueue q(4);
    PushJob dropped;
    // Two broadcasts to phones a and b, then a third that overflows.
    EXPECT_FALSE(q.put(job(1, "a"), dropped));
    EXPECT_FALSE(q.put(job(2, "b"), dropped));
    EXPECT_FALSE(q.put(job(3, "a"), dropped));
    EXPECT_FALSE(q.put(job(4, "b"), dropped));
    EXPECT_TRUE(q.put(job(5, "a"), dropped));
    EXPECT_EQ(dropped.seq, 1);
    EXPECT_TRUE(q.put(job(6, "b"), dropped));
    EXPECT_EQ(dropped.seq, 2);
    EXPECT_EQ(q.size(), 4u);
    // Each batch is one broadcast: it ends before a phone would get a second push.
    EXPECT_EQ(seqs(q.takeBatch()), (std::vector<int>{3, 4}));
    EXPECT_EQ(seqs(q.takeBatch()), (std::vector<int>{5, 6}));
    EXPECT_TRUE(q.takeBatch().empty());

    // A phone repeated at once makes a batch of one.
    q.put(job(7, "a"), dropped);
    q.put(job(8, "a"), dropped);
    q.put(job(9, "b"), dropped);
    EXPECT_EQ(seqs(q.takeBatch()), (std::vector<int>{7}));
    EXPECT_EQ(seqs(q.takeAll()), (std::vector<int>{8, 9}));
    EXPECT_TRUE(q.empty());
}

TEST(PushQueue, PushesMadeBeforeABoundAreTakenOutOldestFirst) {
    PushQueue q(8);
    PushJob dropped;
    const int64_t made[] = {1000, 5000, 2000, 9000, kPushMaxAgeMs};
    for (int i = 0; i < 5; ++i) {
        PushJob j = job(i + 1, i % 2 ? "b" : "a");
        j.madeMs = made[i];
        q.put(std::move(j), dropped);
    }
    // Those made before 5000 leave, in queue order; the rest keep theirs.
    EXPECT_EQ(seqs(q.takeMadeBefore(5000)), (std::vector<int>{1, 3}));
    EXPECT_TRUE(q.takeMadeBefore(5000).empty());
    EXPECT_EQ(seqs(q.takeAll()), (std::vector<int>{2, 4, 5}));
    // The bound is a quarter of an hour.
    EXPECT_EQ(kPushMaxAgeMs, 15 * 60 * 1000);
}

TEST(PushBackoff, RestsGrowAndRetryAfterIsHonouredWithinTheBound) {
    struct Case {
        const char* name;
        std::vector<long> failures;  // Retry-After of each failure in a row (0: none)
        int64_t rest;                // ms of rest right after the last one
    };
    const std::vector<Case> cases = {
        {"first failure", {0}, kPushBackoffFirstMs},
        {"doubles", {0, 0, 0}, 4 * kPushBackoffFirstMs},
        {"held at the bound", std::vector<long>(20, 0), kPushBackoffMaxMs},
        {"Retry-After taken as given", {7}, 7000},
        {"Retry-After after other failures", {0, 0, 3}, 3000},
        {"Retry-After beyond the bound", {86400}, kPushBackoffMaxMs},
    };
    for (const auto& c : cases) {
        PushBackoff b;
        int64_t now = 1000000;
        for (long ra : c.failures) b.failed(now, ra);
        EXPECT_EQ(b.remaining(now), c.rest) << c.name;
        EXPECT_EQ(b.remaining(now + c.rest), 0) << c.name;
        b.succeeded();
        EXPECT_EQ(b.remaining(now), 0) << c.name;
        // A success starts the growth again.
        b.failed(now, 0);
        EXPECT_EQ(b.remaining(now), kPushBackoffFirstMs) << c.name;
    }
}

TEST(PushBackoff, RetryAfterValuesAndWhichOutcomesRest) {
    const long long now = 1767225600;  // Thu, 01 Jan 2026 00:00:00 GMT
    struct Case {
        const char* value;
        long seconds;
    };
    const Case values[] = {
        {"7", 7}, {" 120\r\n", 120}, {"0", 0}, {"", 0}, {"soon", 0}, {"12abc", 0},
        {"99999999999", 86400}, {"Thu, 01 Jan 2026 00:01:30 GMT", 90},
        {"Wed, 31 Dec 2025 23:00:00 GMT", 0},
    };
    for (const auto& c : values) EXPECT_EQ(parseRetryAfter(c.value, now), c.seconds) << c.value;
    EXPECT_EQ(parseRetryAfter(nullptr, now), 0);

    struct Outcome {
        int code;
        long status;
        bool rests;
    };
    const Outcome outcomes[] = {
        {CURLE_OK, 200, false}, {CURLE_OK, 400, false}, {CURLE_OK, 401, false}, {CURLE_OK, 404, false},
        {CURLE_OK, 429, true},  {CURLE_OK, 500, true},  {CURLE_OK, 503, true},
        {CURLE_OPERATION_TIMEDOUT, 0, true}, {CURLE_COULDNT_CONNECT, 0, true}, {CURLE_GOT_NOTHING, 0, true},
        {CURLE_ABORTED_BY_CALLBACK, 0, false},
    };
    for (const auto& o : outcomes)
        EXPECT_EQ(pushFailureRests(o.code, o.status), o.rests) << o.code << " " << o.status;
}

}  // namespace
