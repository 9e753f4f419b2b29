// The push worker's insides, shared by its files: the worker with its queue,
// thread and drain (pushWorker.cpp), its transfers on one multi handle
// (pushTransfers.cpp), and the send of one broadcast with the rests of the
// token and FCM endpoints (pushBroadcast.cpp).
#pragma once
#include <curl/curl.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "function/handles.h"
#include "function/runState.h"
#include "pushService/accessToken.h"
#include "pushService/pushQueue.h"

namespace pushworker {

// The line "FCM 전송 요청 실패: <why> (push <n>, phone <place> of <count>)".
void reportUnsent(const PushJob& job, const char* why);

// One transfer run by the worker, with what it brought back.
struct Transfer {
    CURL* handle = nullptr;
    CURLcode result = CURLE_OK;
    long httpStatus = 0;
    long retryAfter = 0;
    bool done = false;
};

class Worker {
public:
    // Producers (pushWorker.cpp) ---------------------------------------------
    // Starts the thread (once; a failure is told on stderr).
    void start();
    void queue(const char* text, const char* caller);
    void beginDrain(long budgetMs);
    void end();
    bool waitDone(long timeoutMs);
    // Forgets the endpoints' rests (pushBroadcast.cpp).
    void resetRests();

    // The worker thread (pushWorker.cpp) -------------------------------------
    void run();

    // Runs the prepared transfers together until each has ended or the
    // shutdown's budget is spent (pushTransfers.cpp).
    void runTransfers(std::vector<Transfer*>& transfers);

private:
    // The token request of a broadcast, made through the worker's transfers
    // (pushTransfers.cpp).
    struct Token : TokenHook {
        explicit Token(Worker& w) : worker(w) {}
        bool mayFetch() override;
        CURL* handle() override;
        CURLcode perform(CURL* handle) override;
        Worker& worker;
        Transfer transfer;
    };

    // One FCM send of a batch.
    struct Send {
        PushJob* job = nullptr;
        Transfer transfer;
        slist_ptr headers;
        std::string body, url;
        char reply[4096] = {};
        const char* failure = nullptr;  // set when it could not be prepared
    };

    // The drain (pushWorker.cpp): true once the shutdown's budget is spent.
    bool cutOff() const;
    static void* threadBody(void* self);

    // The transfers (pushTransfers.cpp).
    static int workerProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t);
    // Prepares send on a handle of the worker; false when it cannot be made.
    bool prepare(Send& send, CURL* handle, const Access& access);
    CURL* handleFor(size_t i);
    // Sends the sends that have no outcome yet, all at once, with access.
    void sendAll(std::vector<Send*>& sends, const Access& access);

    // One broadcast and the endpoints' rests (pushBroadcast.cpp).
    int64_t restLeft(const PushBackoff& rest);
    void noteOutcome(PushBackoff& rest, bool rests, long retryAfter);
    static void describe(char* out, size_t cap, CURLcode result, long status, long retryAfter);
    // Milliseconds until neither the token nor the FCM endpoint rests.
    int64_t restsLeft();
    // With mutex_ held: drops, each with its line, the pushes that waited
    // longer than kPushMaxAgeMs.
    void dropStaleLocked(std::vector<PushJob>& stale);
    // Gets a token for a batch; on failure every push of it gets its line.
    bool access(Access& access, const std::vector<PushJob*>& jobs);
    void sendBatch(std::vector<PushJob>& batch);

    std::mutex mutex_;
    std::condition_variable wake_;
    PushQueue queue_{kPushQueueSize};
    bool busy_ = false;      // a batch is being sent
    bool draining_ = false;  // the shutdown has begun
    bool started_ = false;
    bool joined_ = false;
    bool ended_ = false;     // the worker takes no more pushes
    std::atomic<int64_t> drainBy_{0};  // end of the shutdown's budget; 0 before
    pthread_t thread_{};

    std::mutex restMutex_;
    PushBackoff fcmRest_;
    PushBackoff tokenRest_;

    // Used by the worker thread only.
    // Whether the FCM endpoint multiplexed the last sends (unknown at first).
    bool pipeWait_ = true;
    curlm_ptr multi_;
    std::vector<curl_ptr> handles_;
};

}  // namespace pushworker
