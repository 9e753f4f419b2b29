// The push worker: the producers that hand each broadcast's pushes over
// with their numbers, the one thread that takes them from the queue batch by
// batch, and the drain at shutdown that gives up what its budget leaves.
#include "pushService/pushWorker.h"

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <utility>
#include <vector>

#include "function/threads.h"
#include "function/callerSlot.h"
#include "function/phoneRegistry.h"
#include "function/timeText.h"
#include "pushService/push.h"
#include "pushService/pushWorkerInternal.h"

namespace {

constexpr const char* kStopping = "not sent, the controller is stopping";
constexpr const char* kStale = "dropped, waited over 15 minutes for the endpoint";

}  // namespace

namespace pushworker {

void reportUnsent(const PushJob& job, const char* why) {
    std::fprintf(stderr, "FCM 전송 요청 실패: %s (push %d, phone %d of %d)\n", why, job.seq, job.place, job.phones);
}

void Worker::queue(const char* text, const char* caller) {
    int count = g_result.count;
    if (count < 0) count = 0;
    if (count > 5) count = 5;
    if (count == 0) return;
    const char* title = getTodayDateTime();
    std::vector<std::pair<PushJob, const char*>> unsent;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Numbers are taken under the lock, so the queue holds them in order.
        for (int i = 0; i < count; ++i) {
            PushJob job;
            job.seq = statici.fetch_add(1);
            job.place = i + 1;
            job.phones = count;
            job.phone = g_result.tokens[i];
            job.text = text ? text : "";
            job.caller = caller ? caller : "";
            job.title = title;
            job.madeMs = monotonicMillis();
            // Without its thread (not started, or ended) nothing would send it.
            if (ended_ || !started_) {
                unsent.emplace_back(std::move(job), kStopping);
                continue;
            }
            PushJob dropped;
            if (queue_.put(std::move(job), dropped))
                unsent.emplace_back(std::move(dropped), "dropped, the push queue is full");
        }
        wake_.notify_all();
    }
    for (const auto& [job, why] : unsent) reportUnsent(job, why);
}

void Worker::beginDrain(long budgetMs) {
    std::lock_guard<std::mutex> lock(mutex_);
    drainBy_.store(monotonicMillis() + std::max(0L, budgetMs));
    draining_ = true;
    wake_.notify_all();
}

void Worker::end() {
    pthread_t thread;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        draining_ = true;
        if (drainBy_.load() == 0) drainBy_.store(monotonicMillis());
        wake_.notify_all();
        if (!started_ || joined_) {
            ended_ = true;
            return;
        }
        joined_ = true;
        thread = thread_;
    }
    pthread_join(thread, nullptr);
}

bool Worker::waitDone(long timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    return wake_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                          [this] { return queue_.empty() && !busy_; });
}

void Worker::run() {
    multi_.reset(curl_multi_init());
    if (multi_) {
        // Connections to the token and FCM hosts are kept between broadcasts.
        curl_multi_setopt(multi_.get(), CURLMOPT_MAXCONNECTS, 8L);
        curl_multi_setopt(multi_.get(), CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_MULTIPLEX));
    }
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return !queue_.empty() || draining_; });
        if (queue_.empty()) break;
        if (cutOff()) {
            std::vector<PushJob> left = queue_.takeAll();
            lock.unlock();
            for (const PushJob& job : left) reportUnsent(job, kStopping);
            lock.lock();
            continue;
        }
        std::vector<PushJob> stale;
        dropStaleLocked(stale);
        if (!stale.empty()) {
            lock.unlock();
            for (const PushJob& job : stale) reportUnsent(job, kStale);
            lock.lock();
            continue;
        }
        // While an endpoint rests the pushes wait in the queue (still at most
        // kPushQueueSize, the oldest making room) and go out when it ends.
        // At a stop they are tried at once and told as not tried.
        if (!draining_) {
            const int64_t rest = restsLeft();
            if (rest > 0) {
                wake_.wait_for(lock, std::chrono::milliseconds(rest), [this] { return draining_ || restsLeft() == 0; });
                continue;
            }
        }
        std::vector<PushJob> batch = queue_.takeBatch();
        busy_ = true;
        lock.unlock();
        sendBatch(batch);
        lock.lock();
        busy_ = false;
        wake_.notify_all();
    }
    ended_ = true;
    wake_.notify_all();
    lock.unlock();
    // The easy handles go before the multi handle that held them.
    handles_.clear();
    multi_.reset();
}

void Worker::dropStaleLocked(std::vector<PushJob>& stale) {
    stale = queue_.takeMadeBefore(monotonicMillis() - kPushMaxAgeMs);
}

bool Worker::cutOff() const {
    const int64_t by = drainBy_.load();
    return by != 0 && monotonicMillis() >= by;
}

void Worker::start() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (ended_ || started_) return;
    if (startThread(thread_, threadBody, this) == 0) started_ = true;
}

void* Worker::threadBody(void* self) {
    static_cast<Worker*>(self)->run();
    return nullptr;
}

}  // namespace pushworker

namespace {

// Never destroyed: a detached door thread may hand over a push at exit.
pushworker::Worker& worker() {
    static pushworker::Worker* w = new pushworker::Worker;
    return *w;
}

}  // namespace

void queueBroadcast(const char* text, const char* callerNumber) { worker().queue(text, callerNumber); }

void broadcastNoti(const char* text) {
    char caller[kCallerNumberSize];
    inTelCopy(caller);
    queueBroadcast(text, caller);
}

void startPushWorker() { worker().start(); }

void beginPushDrain(long budgetMs) { worker().beginDrain(budgetMs); }

void endPushWorker() { worker().end(); }

bool waitPushesDone(long timeoutMs) { return worker().waitDone(timeoutMs); }

void resetPushBackoff() { worker().resetRests(); }
