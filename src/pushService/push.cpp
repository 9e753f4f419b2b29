// One FCM push: access token (cached while it is good), send request. And the
// check of the service-account document. Broadcasts go through the push
// worker (pushService/pushWorker.h).
#include "pushService/push.h"
#include "function/textTools.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <curl/curl.h>
#include <fcntl.h>
#include <mutex>
#include <openssl/pem.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "function/console.h"
#include "function/handles.h"
#include "function/httpOptions.h"
#include "function/timeText.h"
#include "pushService/heapText.h"
#include "pushService/jwt.h"
#include "pushService/pushInternal.h"
#include "serverDB/registry.h"
#include "vexlon/config.h"
#include "vexlon/writeCallback.h"

std::atomic<int> statici{98};
std::atomic<int> oldNoti{999};

namespace {
using Clock = std::chrono::steady_clock;

constexpr size_t kTokenBodySize = 9000;
constexpr size_t kTokenReplySize = 8192;
constexpr size_t kSendUrlSize = 512;
constexpr size_t kAuthHeaderSize = 5000;
constexpr size_t kMessageSize = 2048;
constexpr size_t kSendReplySize = 4096;
// A service-account document is a few kilobytes; anything far larger is not one.
constexpr off_t kAccountMaxBytes = 1024 * 1024;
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

// What tells one version of the service-account document from another.
struct AccountId {
    int err = 0;  // errno of stat; 0 when the path names something
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    mode_t mode = 0;
    long long mtimeSec = 0;
    long mtimeNsec = 0;
    bool operator==(const AccountId&) const = default;
};

AccountId identifyAccount(const char* path) {
    AccountId id;
    struct stat st;
    if (stat(path, &st) != 0) {
        id.err = errno;
        return id;
    }
    id.dev = st.st_dev;
    id.ino = st.st_ino;
    id.size = st.st_size;
    id.mode = st.st_mode;
    id.mtimeSec = static_cast<long long>(st.st_mtim.tv_sec);
    id.mtimeNsec = st.st_mtim.tv_nsec;
    return id;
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

// Strict JSON syntax (RFC 8259) of a whole text whose top value is an object.
class JsonSyntax {
public:
    explicit JsonSyntax(const char* text) : p_(text) {}
    bool wholeObject() {
        space();
        if (*p_ != '{' || !value(0)) return false;
        space();
        return *p_ == '\0';
    }

private:
    static constexpr int kMaxDepth = 64;
    static bool digit(char c) { return c >= '0' && c <= '9'; }
    void space() {
        while (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r') ++p_;
    }
    bool literal(const char* word) {
        const size_t n = std::strlen(word);
        if (std::strncmp(p_, word, n) != 0) return false;
        p_ += n;
        return true;
    }
    bool string() {
        if (*p_ != '"') return false;
        for (++p_; *p_ != '"'; ++p_) {
            const unsigned char c = static_cast<unsigned char>(*p_);
            if (c < 0x20) return false;  // the terminator included
            if (c != '\\') continue;
            ++p_;
            if (*p_ == 'u') {
                for (int i = 1; i <= 4; ++i)
                    if (!std::isxdigit(static_cast<unsigned char>(p_[i]))) return false;
                p_ += 4;
            } else if (*p_ == '\0' || !std::strchr("\"\\/bfnrt", *p_)) {
                return false;
            }
        }
        ++p_;
        return true;
    }
    bool number() {
        if (*p_ == '-') ++p_;
        if (*p_ == '0') {
            ++p_;
        } else if (digit(*p_)) {
            while (digit(*p_)) ++p_;
        } else {
            return false;
        }
        if (*p_ == '.') {
            ++p_;
            if (!digit(*p_)) return false;
            while (digit(*p_)) ++p_;
        }
        if (*p_ == 'e' || *p_ == 'E') {
            ++p_;
            if (*p_ == '+' || *p_ == '-') ++p_;
            if (!digit(*p_)) return false;
            while (digit(*p_)) ++p_;
        }
        return true;
    }
    bool members(int depth, char close, bool named) {
        ++p_;
        space();
        if (*p_ == close) {
            ++p_;
            return true;
        }
        for (;;) {
            space();
            if (named) {
                if (!string()) return false;
                space();
                if (*p_ != ':') return false;
                ++p_;
            }
            if (!value(depth + 1)) return false;
            space();
            if (*p_ == ',') {
                ++p_;
                continue;
            }
            if (*p_ != close) return false;
            ++p_;
            return true;
        }
    }
    bool value(int depth) {
        if (depth > kMaxDepth) return false;
        space();
        switch (*p_) {
            case '{': return members(depth, '}', true);
            case '[': return members(depth, ']', false);
            case '"': return string();
            case 't': return literal("true");
            case 'f': return literal("false");
            case 'n': return literal("null");
            default: return number();
        }
    }
    const char* p_;
};

// Reads the whole service-account document; null with fault set when it
// cannot be read. The fault never quotes the document.
secret_ptr readAccountDocument(const char* path, std::string& fault) {
    if (!path || !*path) {
        fault = "no path is set";
        return nullptr;
    }
    int fdAccount = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fdAccount < 0) {
        fault = std::string("cannot be opened: ") + std::strerror(errno);
        return nullptr;
    }
    struct FdCloser {
        int f;
        ~FdCloser() { close(f); }
    } closer{fdAccount};

    struct stat st;
    if (fstat(fdAccount, &st) != 0) {
        fault = std::string("cannot be examined: ") + std::strerror(errno);
        return nullptr;
    }
    if (!S_ISREG(st.st_mode)) {
        fault = "is not a regular file";
        return nullptr;
    }
    if (st.st_size > kAccountMaxBytes) {
        fault = "is larger than 1 MiB, too large for a service-account document";
        return nullptr;
    }

    const size_t capacity = static_cast<size_t>(st.st_size);
    secret_ptr text(static_cast<char*>(std::calloc(capacity + 1, 1)));
    if (!text) {
        fault = "cannot be read: out of memory";
        return nullptr;
    }
    size_t got = 0;
    while (got < capacity) {
        ssize_t n = read(fdAccount, text.get() + got, capacity - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            fault = std::string("cannot be read: ") + std::strerror(errno);
            return nullptr;
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    text.get()[got] = '\0';
    if (std::strlen(text.get()) != got || !JsonSyntax(text.get()).wholeObject()) {
        fault = "is not a JSON object";
        return nullptr;
    }
    return text;
}

// The three members a push needs.
struct AccountFields {
    text_ptr projectId;
    text_ptr clientEmail;
    secret_ptr privateKey;
};

// Fills fields from a document; the fault names the first member missing.
std::string readAccountFields(const char* document, AccountFields& fields) {
    fields.projectId.reset(json_get_string(document, "project_id"));
    fields.clientEmail.reset(json_get_string(document, "client_email"));
    fields.privateKey.reset(json_get_string(document, "private_key"));
    if (!fields.projectId || !*fields.projectId) return "has no \"project_id\" text";
    if (!fields.clientEmail || !*fields.clientEmail) return "has no \"client_email\" text";
    if (!fields.privateKey || !*fields.privateKey) return "has no \"private_key\" text";
    return {};
}

// A pass phrase callback that only notes it was asked: a key here has none.
int notePassPhraseAsked(char*, int, int, void* asked) {
    *static_cast<bool*>(asked) = true;
    return -1;
}

// What makes the PEM text unfit to sign the assertion; empty when it is an
// unencrypted RSA private key.
std::string keyFault(const char* pem) {
    if (std::strstr(pem, "-----BEGIN ENCRYPTED PRIVATE KEY-----") || std::strstr(pem, "ENCRYPTED\n"))
        return "\"private_key\" is encrypted; the key must be stored without a pass phrase";
    bool asked = false;
    pkey_ptr key;
    {
        bio_ptr source(BIO_new_mem_buf(pem, -1));
        if (!source) return "\"private_key\" cannot be examined: out of memory";
        key.reset(PEM_read_bio_PrivateKey(source.get(), nullptr, notePassPhraseAsked, &asked));
    }
    if (asked) return "\"private_key\" is encrypted; the key must be stored without a pass phrase";
    if (!key) return "\"private_key\" is not a PEM private key";
    if (!EVP_PKEY_is_a(key.get(), "RSA"))
        return std::string("\"private_key\" is of type ") + EVP_PKEY_get0_type_name(key.get()) +
               "; RS256 needs an RSA key";
    return {};
}

void reportAccountFault(const char* path, const std::string& fault) {
    std::fprintf(stderr, "Service account %s: %s\n", path && *path ? path : "(none)", fault.c_str());
}

// Examines the document at path as a push would use it; the fault found, or empty.
std::string examineAccount(const char* path) {
    std::string fault;
    secret_ptr document = readAccountDocument(path, fault);
    if (!document) return fault;
    AccountFields fields;
    fault = readAccountFields(document.get(), fields);
    if (!fault.empty()) return fault;
    return keyFault(fields.privateKey.get());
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
        TextSink sink{reply, sizeof reply};

        curl_easy_setopt(handle, CURLOPT_URL, config.tokenUrl);
        curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
        curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body);
        curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, write_callback);
        curl_easy_setopt(handle, CURLOPT_WRITEDATA, &sink);
        res = hook ? hook->perform(handle) : curl_easy_perform(handle);
        if (res == CURLE_OK) curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &httpStatus);
    }
    if (hook) {
        hook->result = res;
        hook->httpStatus = httpStatus;
    }
    if (res != CURLE_OK) {
        if (why) {
            *why = curl_easy_strerror(res);
        } else {
            std::fprintf(stderr, "Access Token 요청 실패: %s\n", curl_easy_strerror(res));
            reportFailedRequest("POST", config.tokenUrl, curl_easy_strerror(res));
        }
        return nullptr;
    }
    // Only a successful reply grants a token (a refusal holds none anyway).
    if (httpStatus < 200 || httpStatus > 299) {
        if (why) {
            *why = "answered HTTP " + std::to_string(httpStatus);
        } else {
            char reason[32];
            formatCut(reason, sizeof reason, "HTTP status %ld", httpStatus);
            reportFailedRequest("POST", config.tokenUrl, reason);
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

bool formMessage(CURL* handle, const char* projectId, const char* title, const char* text,
                 const char* phoneToken, const char* callerNumber, std::string& body, std::string& url) {
    // Every value is escaped so that none can change the document's shape.
    char token[kMessageSize], when[64], caller[128], note[kMessageSize];
    jsonEscape(phoneToken, token, sizeof token);
    jsonEscape(title, when, sizeof when);
    jsonEscape(callerNumber, caller, sizeof caller);
    jsonEscape(text, note, sizeof note);
    char message[kMessageSize];
    formatCut(message, sizeof message,
                  "{ \"message\": {\"token\": \"%s\",\"data\": {\"title\": \"%s\",\"body\": \"%s %s\"}}}",
                  token, when, caller, note);
    body = message;

    // Google's project ids need no encoding; anything else must stay inside the path segment.
    char* escaped = curl_easy_escape(handle, projectId, 0);
    if (!escaped) return false;
    char address[kSendUrlSize];
    formatCut(address, sizeof address, "%s/v1/projects/%s/messages:send", config.fcmUrl, escaped);
    curl_free(escaped);
    url = address;
    return true;
}

namespace {

// Posts the FCM message; 0 when the transfer completed, with its HTTP status.
int sendMessage(const char* projectId, const char* accessToken, const char* text,
                const char* phoneToken, const char* callerNumber, long& httpStatus) {
    httpStatus = 0;
    char reply[kSendReplySize];
    std::memset(reply, 0, sizeof reply);

    HttpHandle handle = takeHttpHandle();
    if (!handle) return -1;

    char auth[kAuthHeaderSize];
    ScopedWipe wipeAuth(auth, sizeof auth);
    formatCut(auth, sizeof auth, "Authorization: Bearer %s", accessToken);
    slist_ptr headers(curl_slist_append(nullptr, auth));
    if (!headers) return -1;
    if (!curl_slist_append(headers.get(), "Content-Type: application/json")) return -1;

    std::string body, url;
    if (!formMessage(handle.get(), projectId, getTodayDateTime(), text, phoneToken, callerNumber, body, url))
        return -1;

    curl_easy_setopt(handle.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle.get(), CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(handle.get(), CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(handle.get(), CURLOPT_WRITEFUNCTION, write_push_callback);
    curl_easy_setopt(handle.get(), CURLOPT_WRITEDATA, reply);
    CURLcode res = curl_easy_perform(handle.get());
    if (res == CURLE_OK) curl_easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &httpStatus);
    handle.reset();
    // The header list holds its own copy of the bearer token.
    OPENSSL_cleanse(headers->data, std::strlen(headers->data));
    headers.reset();

    if (res != CURLE_OK) {
        std::fprintf(stderr, "FCM 전송 요청 실패: %s\n", curl_easy_strerror(res));
        reportFailedRequest("POST", url.c_str(), curl_easy_strerror(res));
        return -1;
    }
    // 401 is taken up by the caller, which fetches a new token and tries again.
    if (httpStatus >= 400 && httpStatus != 401) {
        char reason[32];
        formatCut(reason, sizeof reason, "HTTP status %ld", httpStatus);
        reportFailedRequest("POST", url.c_str(), reason);
    }
    return 0;
}
}  // namespace

size_t write_push_callback(void* data, size_t size, size_t count, void* dest) {
    if (size != 0 && count > static_cast<size_t>(-1) / size) count = static_cast<size_t>(-1) / size;
    const size_t total = size * count;
    char* text = static_cast<char*>(dest);
    if (!text || !data) return total;

    size_t used = strnlen(text, kSendReplySize - 1);
    const char* in = static_cast<const char*>(data);
    for (size_t i = 0; i < total && used < kSendReplySize - 1 && in[i] != '\0'; ++i)
        text[used++] = in[i];
    text[used] = '\0';
    return total;
}

int notipush(const char* text, int seq, const char* token, const char* callerNumber) {
    // Compare and set in one step: two threads with the same number cannot both pass.
    if (oldNoti.exchange(seq) == seq) return 0;

    std::fputs("=== Firebase FCM Push from Raspberry Pi(C) ===\n", stdout);
    std::fflush(stdout);

    if (!text) text = "";
    if (!token) token = "";
    if (!callerNumber) callerNumber = "";

    Access access;
    if (!obtainAccess(access)) return -1;
    long httpStatus = 0;
    int result = sendMessage(access.projectId.c_str(), access.token.get(), text, token, callerNumber, httpStatus);
    if (result == 0 && httpStatus == 401) {
        // FCM no longer takes this token: fetch a new one at once and send once more.
        dropAccess(access.generation);
        Access fresh;
        if (!obtainAccess(fresh)) return -1;
        result = sendMessage(fresh.projectId.c_str(), fresh.token.get(), text, token, callerNumber, httpStatus);
        if (result == 0 && httpStatus == 401) dropAccess(fresh.generation);
    }
    return result;
}

void checkPushAccount() {
    AccessCache& cache = accessCache();
    std::lock_guard<std::mutex> lock(cache.mutex);
    const char* path = config.pushAccount;
    const AccountId id = identifyAccount(path);
    cache.examined = true;
    cache.examinedPath = path;
    cache.examinedId = id;
    const std::string fault = examineAccount(path);
    if (!fault.empty()) reportAccountFault(path, fault);
    if (id.err == 0 && (id.mode & (S_IRGRP | S_IROTH)) != 0)
        std::fprintf(stderr, "Service account %s: readable by group or others (mode %04o); keep it private (chmod 600)\n",
                     path, static_cast<unsigned>(id.mode & 07777));
}

std::string pushAccountFault(const char* path) { return examineAccount(path); }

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
