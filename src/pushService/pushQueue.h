// The waiting pushes of the push worker and the rest it gives a failing
// endpoint: plain values, without threads or transfers.
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

// Pushes that may wait at once: eight calls' worth for five phones.
constexpr size_t kPushQueueSize = 40;
// The first rest of a failing endpoint; each further failure doubles it.
constexpr int64_t kPushBackoffFirstMs = 5000;
// The longest rest, also the bound on an endpoint's Retry-After.
constexpr int64_t kPushBackoffMaxMs = 300000;
// A push that waited this long (for an endpoint's rest to end) tells of
// something long past: it is dropped with its line instead of sent.
constexpr int64_t kPushMaxAgeMs = 15 * 60 * 1000;

// One push waiting to be sent.
struct PushJob {
    int seq = 0;          // sequence number
    int place = 0;        // the phone's place in the registry, from 1
    int phones = 0;       // phones registered
    std::string phone;    // registration token (never printed)
    std::string text;     // notification text
    std::string caller;   // caller number, possibly empty
    std::string title;    // date and time when the push was made
    int64_t madeMs = 0;   // monotonic milliseconds when the push was made
};

// The bounded queue of waiting pushes, oldest first.
class PushQueue {
public:
    explicit PushQueue(size_t capacity) : capacity_(capacity) {}
    // Appends job; when the queue is full the oldest push makes room and is
    // handed back in dropped (true then).
    bool put(PushJob job, PushJob& dropped);
    // Takes from the front the longest run of pushes that go to different
    // phones (a broadcast), so that a phone's pushes never overtake each other.
    std::vector<PushJob> takeBatch();
    std::vector<PushJob> takeAll();
    // Takes out every push made before madeBefore (monotonic milliseconds), oldest first.
    std::vector<PushJob> takeMadeBefore(int64_t madeBefore);
    size_t size() const { return jobs_.size(); }
    bool empty() const { return jobs_.empty(); }

private:
    size_t capacity_;
    std::deque<PushJob> jobs_;
};

// The rest given to an endpoint after failures. Times in milliseconds of a
// monotonic clock, given by the caller.
class PushBackoff {
public:
    // A failure at now; retryAfterSec > 0 when the endpoint said when to come back.
    void failed(int64_t now, long retryAfterSec);
    void succeeded() { failures_ = 0, until_ = 0; }
    // Milliseconds of rest left at now; 0 when the endpoint may be asked.
    int64_t remaining(int64_t now) const { return until_ > now ? until_ - now : 0; }

private:
    int failures_ = 0;
    int64_t until_ = 0;
};

// True when a transfer's outcome rests the endpoint: no answer (time-out,
// connection refused, TLS failure), or HTTP 429 or 500 and above.
bool pushFailureRests(int curlCode, long httpStatus);

// Seconds from a Retry-After header value (delta seconds or an HTTP date,
// taken against nowEpoch); 0 when absent or unreadable.
long parseRetryAfter(const char* value, long long nowEpoch);
