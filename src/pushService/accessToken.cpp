#include "pushService/accessToken.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <openssl/crypto.h>

#include "function/handles.h"
#include "function/httpOptions.h"
#include "function/httpPool.h"
#include "function/replyFraming.h"
#include "function/textTools.h"
#include "pushService/jwt.h"
#include "pushService/serviceAccount.h"
#include "function/config.h"
#include "function/replyBuffer.h"
#include "function/writeCallback.h"

namespace {
using Clock = std::chrono::steady_clock;

constexpr size_t kTokenBodySize = 9000;
constexpr size_t kTokenReplySize = 8192;
// A token reply without "expires_in" is taken to be good for an hour.
constexpr long long kDefaultLifetimeSec = 3600;
// No reply gets a token kept longer than a day.
constexpr long long kMaxLifetimeSec = 24 * 3600;
// A token is renewed this long before it expires, at most (see tokenLifetime).
constexpr long long kRenewMarginMs = 5 * 60 * 1000;

std::atomic<PushClock> pushClock{nullptr};

Clock::time_point pushNow() {
    const PushClock clock = pushClock.load();
    return clock ? clock() : Clock::now();
}

// The access token shared by every push and thread, and the document version
// last examined. One mutex guards it all; the thread that fetches a token
// holds it for the fetch, so others wait and then use that token.
struct AccessCache {
    std::mutex mutex;
    bool examined = false;  // the document below has been examined (and any fault reported)
    std::string examinedPath;
    AccountId examinedId;

    secret_ptr token;  // null when there is none
    std::string projectId;
    std::string tokenUrl;     // endpoint and document it was obtained with
    std::string accountPath;
    AccountId accountId;
    Clock::time_point renewAt;
    unsigned long generation = 0;  // advanced by every token obtained

    void dropToken() { token.reset(); }
};

AccessCache& accessCache() {
    // Never destroyed: a detached door thread may still push at exit.
    static AccessCache* cache = new AccessCache;
    return *cache;
}

// How long a token is kept: until a margin before it expires, the margin a
// tenth of its lifetime up to five minutes, so even a short-lived token is reused.
Clock::duration tokenLifetime(long long expiresInSec) {
    if (expiresInSec <= 0) expiresInSec = kDefaultLifetimeSec;
    expiresInSec = std::min(expiresInSec, kMaxLifetimeSec);
    const long long lifetimeMs = expiresInSec * 1000;
    const long long margin = std::min(kRenewMarginMs, lifetimeMs / 10);
    return std::chrono::milliseconds(lifetimeMs - margin);
}

// The number member "expires_in" of a token reply (a quoted number is taken
// too); 0 when absent or not a number.
long long readExpiresIn(const char* reply) {
    const char* at = std::strstr(reply, "\"expires_in\"");
    if (!at) return 0;
    at += std::strlen("\"expires_in\"");
    while (*at == ' ' || *at == '\t') ++at;
    if (*at != ':') return 0;
    ++at;
    while (*at == ' ' || *at == '\t' || *at == '\r' || *at == '\n') ++at;
    if (*at == '"') ++at;
    if (!std::isdigit(static_cast<unsigned char>(*at))) return 0;
    long long value = 0;
    for (; std::isdigit(static_cast<unsigned char>(*at)); ++at) {
        value = value * 10 + (*at - '0');
        if (value > kMaxLifetimeSec) return kMaxLifetimeSec;
    }
    return value;
}

// An access token goes into a header line: control characters would split it.
bool headerSafe(const char* s) {
    for (; *s; ++s) {
        const unsigned char c = static_cast<unsigned char>(*s);
        if (c < 0x20 || c == 0x7f) return false;
    }
    return true;
}

// Trades the assertion for an access token; null (after any message) on failure.
// With a hook the transfer runs through it and its outcome is noted there;
// with why, what failed is written there instead of printed.
secret_ptr requestAccessToken(const char* assertion, long long& expiresIn, TokenHook* hook,
                              std::string* why = nullptr) {
    char reply[kTokenReplySize];
    std::memset(reply, 0, sizeof reply);
    ScopedWipe wipeReply(reply, sizeof reply);
    char body[kTokenBodySize];
    ScopedWipe wipeBody(body, sizeof body);
    formatCut(body, sizeof body,
                  "grant_type=urn%%3Aietf%%3Aparams%%3Aoauth%%3Agrant-type%%3Ajwt-bearer&assertion=%s",
                  assertion);

    CURLcode res;
    long httpStatus = 0;
    TextSink sink{reply, sizeof reply};
    {
        // A hook brings a handle of its own; otherwise one from the pool.
        HttpHandle pooled;
        CURL* handle = hook ? hook->handle() : (pooled = takeHttpHandle()).get();
        if (!handle) {
            if (why) *why = "no transfer handle";
            return nullptr;
        }
        slist_ptr headers(curl_slist_append(nullptr, "Content-Type: application/x-www-form-urlencoded"));
        if (!headers) {
            if (why) *why = "out of memory";
            return nullptr;
        }

        curl_easy_setopt(handle, CURLOPT_URL, config.tokenUrl);
        curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
        curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body);
        curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, write_callback);
        curl_easy_setopt(handle, CURLOPT_WRITEDATA, &sink);
        res = replyFramingResult(handle, hook ? hook->perform(handle) : curl_easy_perform(handle));
        if (res == CURLE_OK) curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &httpStatus);
    }
    if (hook) {
        hook->result = res;
        hook->httpStatus = httpStatus;
    }
    if (res != CURLE_OK) {
        const char* failure = transferFailure(res, sink.overflowed);
        if (why) {
            *why = failure;
        } else {
            std::fprintf(stderr, "Access Token 요청 실패: %s\n", curl_easy_strerror(res));
            reportFailedRequest("POST", config.tokenUrl, failure);
        }
        return nullptr;
    }
    // Only a successful reply grants a token (a refusal holds none anyway).
    if (httpStatus < 200 || httpStatus > 299) {
        if (why) {
            *why = "answered HTTP " + std::to_string(httpStatus);
        } else {
            reportFailedStatus("POST", config.tokenUrl, httpStatus);
        }
        return nullptr;
    }

    secret_ptr token(json_get_string(reply, "access_token"));
    if (!token || !*token || !headerSafe(token.get())) {
        if (why) *why = "the reply holds no usable \"access_token\"";
        return nullptr;
    }
    expiresIn = readExpiresIn(reply);
    return token;
}

}  // namespace

// Gives the cached token while it is good for this document and endpoint;
// otherwise reads the document, signs an assertion and fetches a new one.
// A document version not seen before is examined and its fault reported once.
bool obtainAccess(Access& access, TokenHook* hook) {
    AccessCache& cache = accessCache();
    std::lock_guard<std::mutex> lock(cache.mutex);
    const char* path = config.pushAccount;
    const AccountId id = identifyAccount(path);
    const bool seen = cache.examined && cache.examinedPath == path && cache.examinedId == id;

    if (cache.token && seen && cache.accountPath == path && cache.accountId == id &&
        cache.tokenUrl == config.tokenUrl && pushNow() < cache.renewAt) {
        access.token.reset(strdup(cache.token.get()));
        access.projectId = cache.projectId;
        access.generation = cache.generation;
        return access.token != nullptr;
    }
    cache.dropToken();
    // A token endpoint that is being given a rest is not asked.
    if (hook) {
        hook->fetched = true;
        if (!hook->mayFetch()) return false;
    }

    std::string fault;
    AccountFields fields;
    text_ptr assertion;
    {
        secret_ptr document = readAccountDocument(path, fault);
        if (document) fault = readAccountFields(document.get(), fields);
        if (fault.empty()) {
            assertion.reset(create_jwt_from_string(fields.privateKey.get(), fields.clientEmail.get()));
            if (!assertion) {
                fault = keyFault(fields.privateKey.get());
                if (fault.empty()) fault = "the assertion could not be signed";
            }
        }
        fields.privateKey.reset();
    }
    if (!seen) {
        cache.examined = true;
        cache.examinedPath = path;
        cache.examinedId = id;
        if (!fault.empty()) reportAccountFault(path, fault);
    }
    if (!fault.empty()) return false;

    long long expiresIn = 0;
    secret_ptr token = requestAccessToken(assertion.get(), expiresIn, hook);
    OPENSSL_cleanse(assertion.get(), std::strlen(assertion.get()));
    if (!token) return false;

    access.token.reset(strdup(token.get()));
    if (!access.token) return false;
    cache.token = std::move(token);
    cache.projectId = fields.projectId.get();
    cache.tokenUrl = config.tokenUrl;
    cache.accountPath = path;
    cache.accountId = id;
    cache.renewAt = pushNow() + tokenLifetime(expiresIn);
    access.projectId = cache.projectId;
    access.generation = ++cache.generation;
    return true;
}

// Drops the cached token when it is still the one given out with generation
// (another thread may have fetched a newer one meanwhile).
void dropAccess(unsigned long generation) {
    AccessCache& cache = accessCache();
    std::lock_guard<std::mutex> lock(cache.mutex);
    if (cache.generation == generation) cache.dropToken();
}

void checkPushAccount() {
    AccessCache& cache = accessCache();
    std::lock_guard<std::mutex> lock(cache.mutex);
    const char* path = config.pushAccount;
    const AccountId id = identifyAccount(path);
    cache.examined = true;
    cache.examinedPath = path;
    cache.examinedId = id;
    const std::string fault = pushAccountFault(path);
    if (!fault.empty()) reportAccountFault(path, fault);
    if (id.err == 0 && (id.mode & (S_IRGRP | S_IROTH)) != 0)
        std::fprintf(stderr, "Service account %s: readable by group or others (mode %04o); keep it private (chmod 600)\n",
                     path, static_cast<unsigned>(id.mode & 07777));
}

std::string tryAccessToken() {
    std::string fault;
    AccountFields fields;
    text_ptr assertion;
    {
        secret_ptr document = readAccountDocument(config.pushAccount, fault);
        if (!document) return "[PUSH] account " + fault;
        fault = readAccountFields(document.get(), fields);
        if (!fault.empty()) return "[PUSH] account " + fault;
        assertion.reset(create_jwt_from_string(fields.privateKey.get(), fields.clientEmail.get()));
        if (!assertion) {
            fault = keyFault(fields.privateKey.get());
            return fault.empty() ? "the assertion could not be signed" : fault;
        }
        fields.privateKey.reset();
    }
    long long expiresIn = 0;
    std::string why;
    secret_ptr token = requestAccessToken(assertion.get(), expiresIn, nullptr, &why);
    OPENSSL_cleanse(assertion.get(), std::strlen(assertion.get()));
    return token ? std::string() : why;
}

void setPushClock(PushClock clock) { pushClock = clock; }
