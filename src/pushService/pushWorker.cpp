// The push worker: one thread that sends the broadcasts handed to it, the
// pushes of each broadcast at once, and rests an endpoint that fails.
#include "pushService/pushWorker.h"

#include <pthread.h>
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <curl/curl.h>
#include <memory>
#include <mutex>
#include <openssl/crypto.h>
#include <string>
#include <utility>

#include "function/handles.h"
#include "function/httpOptions.h"
#include "function/textTools.h"
#include "function/timeText.h"
#include "pushService/push.h"
#include "pushService/accessToken.h"
#include "function/phoneRegistry.h"
#include "function/callerSlot.h"

namespace {

int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void reportUnsent(const PushJob& job, const char* why) {
    std::fprintf(stderr, "FCM 전송 요청 실패: %s (push %d, phone %d of %d)\n", why, job.seq, job.place, job.phones);
}

constexpr const char* kStopping = "not sent, the controller is stopping";
// Phones of the registry at most, so sends of one broadcast at most.
constexpr size_t kPushPhonesMax = 5;

// One transfer run by the worker, with what it brought back.
struct Transfer {
    CURL* handle = nullptr;
    CURLcode result = CURLE_OK;
    long httpStatus = 0;
    long retryAfter = 0;
    bool done = false;
    std::string url;  // where it went, for the line of a failed request
};

size_t noteRetryAfter(char* line, size_t size, size_t count, void* user) {
    const size_t n = size * count;
    static const char kName[] = "retry-after:";
    constexpr size_t kNameLen = sizeof kName - 1;
    if (n > kNameLen && n < 256 && strncasecmp(line, kName, kNameLen) == 0) {
        char value[256];
        std::memcpy(value, line + kNameLen, n - kNameLen);
        value[n - kNameLen] = '\0';
        static_cast<Transfer*>(user)->retryAfter = parseRetryAfter(value, static_cast<long long>(time(nullptr)));
    }
    return n;
}

class Worker {
public:
    // Producers ------------------------------------------------------------
    void queue(const char* text, const char* caller) {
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
                if (ended_ || !startLocked()) {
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

    void beginDrain(long budgetMs) {
        std::lock_guard<std::mutex> lock(mutex_);
        drainBy_.store(nowMs() + std::max(0L, budgetMs));
        draining_ = true;
        wake_.notify_all();
    }

    void end() {
        pthread_t thread;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            draining_ = true;
            if (drainBy_.load() == 0) drainBy_.store(nowMs());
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

    bool waitDone(long timeoutMs) {
        std::unique_lock<std::mutex> lock(mutex_);
        return wake_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                              [this] { return queue_.empty() && !busy_; });
    }

    void resetRests() {
        std::lock_guard<std::mutex> lock(restMutex_);
        fcmRest_ = PushBackoff();
        tokenRest_ = PushBackoff();
    }

    // The worker thread ------------------------------------------------------
    void run() {
        multi_ = curl_multi_init();
        if (multi_) {
            // Connections to the token and FCM hosts are kept between broadcasts.
            curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, 8L);
            curl_multi_setopt(multi_, CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_MULTIPLEX));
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
        for (CURL* h : handles_) curl_easy_cleanup(h);
        handles_.clear();
        if (multi_) curl_multi_cleanup(multi_);
        multi_ = nullptr;
    }

    // Runs the prepared transfers together until each has ended or the
    // shutdown's budget is spent.
    void runTransfers(std::vector<Transfer*>& transfers) {
        if (!multi_ || cutOff()) {
            for (Transfer* t : transfers) t->result = multi_ ? CURLE_ABORTED_BY_CALLBACK : CURLE_OUT_OF_MEMORY;
            return;
        }
        size_t left = 0;
        for (Transfer* t : transfers) {
            t->done = false;
            curl_easy_setopt(t->handle, CURLOPT_PRIVATE, t);
            curl_easy_setopt(t->handle, CURLOPT_HEADERFUNCTION, noteRetryAfter);
            curl_easy_setopt(t->handle, CURLOPT_HEADERDATA, t);
            // Wait for a connection that may carry several sends at once
            // rather than open one per send straight away.
            curl_easy_setopt(t->handle, CURLOPT_PIPEWAIT, 1L);
            // The shutdown's budget, not the stop itself, ends a push under way.
            curl_easy_setopt(t->handle, CURLOPT_NOPROGRESS, 0L);
            curl_easy_setopt(t->handle, CURLOPT_XFERINFOFUNCTION, workerProgress);
            curl_easy_setopt(t->handle, CURLOPT_XFERINFODATA, this);
            if (curl_multi_add_handle(multi_, t->handle) == CURLM_OK) {
                ++left;
            } else {
                t->result = CURLE_OUT_OF_MEMORY;
                t->done = true;
            }
        }
        while (left > 0) {
            int running = 0;
            curl_multi_perform(multi_, &running);
            int queued = 0;
            while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
                if (msg->msg != CURLMSG_DONE) continue;
                void* priv = nullptr;
                curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &priv);
                auto* t = static_cast<Transfer*>(priv);
                t->result = msg->data.result;
                if (t->result == CURLE_OK) curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &t->httpStatus);
                char* url = nullptr;
                curl_easy_getinfo(t->handle, CURLINFO_EFFECTIVE_URL, &url);
                t->url = url ? url : "";
                curl_multi_remove_handle(multi_, t->handle);
                t->done = true;
                --left;
            }
            if (left == 0) break;
            if (cutOff()) {
                for (Transfer* t : transfers) {
                    if (t->done) continue;
                    curl_multi_remove_handle(multi_, t->handle);
                    t->result = CURLE_ABORTED_BY_CALLBACK;
                    t->done = true;
                }
                break;
            }
            curl_multi_poll(multi_, nullptr, 0, 100, nullptr);
        }
    }

private:
    // The token request of a broadcast, made through the worker's transfers.
    struct Token : TokenHook {
        explicit Token(Worker& w) : worker(w) {}
        bool mayFetch() override { return worker.restLeft(worker.tokenRest_) == 0; }
        CURL* handle() override {
            // The one after the sends' handles, kept with the worker's connections.
            CURL* h = worker.handleFor(kPushPhonesMax);
            if (!h) return nullptr;
            curl_easy_reset(h);
            applyHttpSettings(h);
            return h;
        }
        CURLcode perform(CURL* handle) override {
            transfer.handle = handle;
            std::vector<Transfer*> one{&transfer};
            worker.runTransfers(one);
            curl_easy_setopt(handle, CURLOPT_PRIVATE, nullptr);
            return transfer.result;
        }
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

    static int workerProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
        return static_cast<Worker*>(self)->cutOff() ? 1 : 0;
    }

    bool cutOff() const {
        const int64_t by = drainBy_.load();
        return by != 0 && nowMs() >= by;
    }

    int64_t restLeft(const PushBackoff& rest) {
        std::lock_guard<std::mutex> lock(restMutex_);
        return rest.remaining(nowMs());
    }

    void noteOutcome(PushBackoff& rest, bool rests, long retryAfter) {
        std::lock_guard<std::mutex> lock(restMutex_);
        if (rests)
            rest.failed(nowMs(), retryAfter);
        else
            rest.succeeded();
    }

    static void describe(char* out, size_t cap, CURLcode result, long status, long retryAfter) {
        if (result == CURLE_ABORTED_BY_CALLBACK)
            formatCut(out, cap, "cut short by the stop");
        else if (result != CURLE_OK)
            formatCut(out, cap, "%s", curl_easy_strerror(result));
        else if (retryAfter > 0)
            formatCut(out, cap, "HTTP %ld, retry after %ld s", status, retryAfter);
        else
            formatCut(out, cap, "HTTP %ld", status);
    }

    // Prepares send on a handle of the worker; false when it cannot be made.
    bool prepare(Send& send, CURL* handle, const Access& access) {
        curl_easy_reset(handle);
        applyHttpSettings(handle);
        send.transfer = Transfer();
        send.transfer.handle = handle;
        std::memset(send.reply, 0, sizeof send.reply);
        const PushJob& job = *send.job;
        if (!formMessage(handle, access.projectId.c_str(), job.title.c_str(), job.text.c_str(), job.phone.c_str(),
                         job.caller.c_str(), send.body, send.url))
            return false;
        std::string auth = std::string("Authorization: Bearer ") + access.token.get();
        send.headers.reset(curl_slist_append(nullptr, auth.c_str()));
        OPENSSL_cleanse(auth.data(), auth.size());
        if (!send.headers || !curl_slist_append(send.headers.get(), "Content-Type: application/json")) return false;
        curl_easy_setopt(handle, CURLOPT_URL, send.url.c_str());
        curl_easy_setopt(handle, CURLOPT_HTTPHEADER, send.headers.get());
        curl_easy_setopt(handle, CURLOPT_POSTFIELDS, send.body.c_str());
        curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, write_push_callback);
        curl_easy_setopt(handle, CURLOPT_WRITEDATA, send.reply);
        return true;
    }

    CURL* handleFor(size_t i) {
        while (handles_.size() <= i) {
            CURL* h = curl_easy_init();
            if (!h) return nullptr;
            handles_.push_back(h);
        }
        return handles_[i];
    }

    // Sends the sends that have no outcome yet, all at once, with access.
    void sendAll(std::vector<Send*>& sends, const Access& access) {
        std::vector<Transfer*> transfers;
        for (size_t i = 0; i < sends.size(); ++i) {
            Send& s = *sends[i];
            CURL* h = handleFor(i);
            if (!h || !prepare(s, h, access)) {
                s.failure = "the message could not be formed";
                continue;
            }
            transfers.push_back(&s.transfer);
        }
        runTransfers(transfers);
        for (Send* s : sends) {
            // The header list holds its own copy of the bearer token.
            if (s->headers) OPENSSL_cleanse(s->headers->data, std::strlen(s->headers->data));
            s->headers.reset();
        }
    }

    // Gets a token for a batch; on failure every push of it gets its line.
    bool access(Access& access, const std::vector<PushJob*>& jobs) {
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

    void sendBatch(std::vector<PushJob>& batch) {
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
            char reason[32];
            if (t.result == CURLE_OK) formatCut(reason, sizeof reason, "HTTP status %ld", t.httpStatus);
            reportFailedRequest("POST", t.url.c_str(),
                                t.result == CURLE_OK ? reason : curl_easy_strerror(t.result));
        }
        if (rests || answered) noteOutcome(fcmRest_, rests, retryAfter);
    }

    // Starts the thread on the first push; false (after perror) when it cannot.
    bool startLocked() {
        if (started_) return true;
        const int rc = pthread_create(&thread_, nullptr, threadBody, this);
        if (rc != 0) {
            errno = rc;
            perror("pthread_create");
            return false;
        }
        started_ = true;
        return true;
    }

    static void* threadBody(void* self) {
        static_cast<Worker*>(self)->run();
        return nullptr;
    }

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
    CURLM* multi_ = nullptr;
    std::vector<CURL*> handles_;
};

// Never destroyed: a detached door thread may hand over a push at exit.
Worker& worker() {
    static Worker* w = new Worker;
    return *w;
}

}  // namespace

void queueBroadcast(const char* text, const char* callerNumber) { worker().queue(text, callerNumber); }

void broadcastNoti(const char* text) {
    char caller[kCallerNumberSize];
    inTelCopy(caller);
    queueBroadcast(text, caller);
}

void beginPushDrain(long budgetMs) { worker().beginDrain(budgetMs); }

void endPushWorker() { worker().end(); }

bool waitPushesDone(long timeoutMs) { return worker().waitDone(timeoutMs); }

void resetPushBackoff() { worker().resetRests(); }
