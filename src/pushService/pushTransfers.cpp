// The push worker's transfers: its easy handles and the one multi handle they
// run on together, a send prepared on a handle, the token request made
// through them, and the Retry-After each answer brings back.
#include "pushService/pushWorkerInternal.h"

#include <strings.h>

#include <cstring>
#include <ctime>
#include <curl/curl.h>
#include <openssl/crypto.h>
#include <string>
#include <vector>

#include "function/handles.h"
#include "function/replyFraming.h"
#include "function/httpOptions.h"
#include "pushService/push.h"

namespace {

using pushworker::Transfer;

// Phones of the registry at most, so sends of one broadcast at most.
constexpr size_t kPushPhonesMax = 5;

size_t noteRetryAfter(char* line, size_t size, size_t count, void* user) {
    const size_t n = size * count;
    // Header and trailer lines count toward the reply's cap, as on every request.
    if (replyHeaderLine(line, size, count, static_cast<Transfer*>(user)->handle) != n) return 0;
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

}  // namespace

namespace pushworker {

void Worker::runTransfers(std::vector<Transfer*>& transfers) {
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
        // Wait for a connection that may carry several sends at once rather
        // than open one per send straight away, unless the endpoint spoke
        // HTTP/1.1 last time: then the connections needed are opened together.
        curl_easy_setopt(t->handle, CURLOPT_PIPEWAIT, pipeWait_ ? 1L : 0L);
        // The shutdown's budget, not the stop itself, ends a push under way.
        curl_easy_setopt(t->handle, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(t->handle, CURLOPT_XFERINFOFUNCTION, workerProgress);
        curl_easy_setopt(t->handle, CURLOPT_XFERINFODATA, this);
        if (curl_multi_add_handle(multi_.get(), t->handle) == CURLM_OK) {
            ++left;
        } else {
            t->result = CURLE_OUT_OF_MEMORY;
            t->done = true;
        }
    }
    while (left > 0) {
        int running = 0;
        curl_multi_perform(multi_.get(), &running);
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi_.get(), &queued)) {
            if (msg->msg != CURLMSG_DONE) continue;
            void* priv = nullptr;
            curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &priv);
            auto* t = static_cast<Transfer*>(priv);
            t->result = msg->data.result;
            if (t->result == CURLE_OK) curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &t->httpStatus);
            curl_multi_remove_handle(multi_.get(), t->handle);
            t->done = true;
            --left;
        }
        if (left == 0) break;
        if (cutOff()) {
            for (Transfer* t : transfers) {
                if (t->done) continue;
                curl_multi_remove_handle(multi_.get(), t->handle);
                t->result = CURLE_ABORTED_BY_CALLBACK;
                t->done = true;
            }
            break;
        }
        curl_multi_poll(multi_.get(), nullptr, 0, 100, nullptr);
    }
}

bool Worker::Token::mayFetch() { return worker.restLeft(worker.tokenRest_) == 0; }

CURL* Worker::Token::handle() {
    // The one after the sends' handles, kept with the worker's connections.
    CURL* h = worker.handleFor(kPushPhonesMax);
    if (!h) return nullptr;
    curl_easy_reset(h);
    applyHttpSettings(h);
    return h;
}

CURLcode Worker::Token::perform(CURL* handle) {
    transfer.handle = handle;
    std::vector<Transfer*> one{&transfer};
    worker.runTransfers(one);
    curl_easy_setopt(handle, CURLOPT_PRIVATE, nullptr);
    return transfer.result;
}

int Worker::workerProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Worker*>(self)->cutOff() ? 1 : 0;
}

bool Worker::prepare(Send& send, CURL* handle, const Access& access) {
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

CURL* Worker::handleFor(size_t i) {
    while (handles_.size() <= i) {
        curl_ptr h(curl_easy_init());
        if (!h) return nullptr;
        handles_.push_back(std::move(h));
    }
    return handles_[i].get();
}

void Worker::sendAll(std::vector<Send*>& sends, const Access& access) {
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
    for (const Transfer* t : transfers) {
        long version = 0;
        if (t->result == CURLE_OK && curl_easy_getinfo(t->handle, CURLINFO_HTTP_VERSION, &version) == CURLE_OK &&
            version != 0)
            pipeWait_ = version >= CURL_HTTP_VERSION_2_0;
    }
    for (Send* s : sends) {
        // The header list holds its own copy of the bearer token.
        if (s->headers) OPENSSL_cleanse(s->headers->data, std::strlen(s->headers->data));
        s->headers.reset();
    }
}

}  // namespace pushworker
