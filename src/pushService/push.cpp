// One FCM push: assertion, access token, send request. And the broadcast
// to every registered phone.
#include "pushService/push.h"
#include "function/textTools.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "function/handles.h"
#include "function/httpOptions.h"
#include "function/timeText.h"
#include "pushService/heapText.h"
#include "pushService/jwt.h"
#include "serverDB/registry.h"
#include "vexlon/callerSlot.h"
#include "vexlon/config.h"
#include "vexlon/writeCallback.h"

std::atomic<int> statici{98};
std::atomic<int> oldNoti{999};

namespace {
constexpr size_t kTokenBodySize = 9000;
constexpr size_t kTokenReplySize = 8192;
constexpr size_t kSendUrlSize = 512;
constexpr size_t kAuthHeaderSize = 5000;
constexpr size_t kMessageSize = 2048;
constexpr size_t kSendReplySize = 4096;
// A service-account document is a few kilobytes; anything far larger is not one.
constexpr off_t kAccountMaxBytes = 1024 * 1024;

// Reads the whole service-account document; null when it cannot be read.
secret_ptr readAccountDocument(const char* path) {
    if (!path || !*path) return nullptr;
    int fdAccount = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fdAccount < 0) return nullptr;
    struct FdCloser {
        int f;
        ~FdCloser() { close(f); }
    } closer{fdAccount};

    struct stat st;
    if (fstat(fdAccount, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kAccountMaxBytes)
        return nullptr;

    const size_t capacity = static_cast<size_t>(st.st_size);
    secret_ptr text(static_cast<char*>(std::calloc(capacity + 1, 1)));
    if (!text) return nullptr;
    size_t got = 0;
    while (got < capacity) {
        ssize_t n = read(fdAccount, text.get() + got, capacity - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return nullptr;
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    text.get()[got] = '\0';
    return text;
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
secret_ptr requestAccessToken(const char* assertion) {
    char reply[kTokenReplySize];
    std::memset(reply, 0, sizeof reply);
    ScopedWipe wipeReply(reply, sizeof reply);
    char body[kTokenBodySize];
    ScopedWipe wipeBody(body, sizeof body);
    formatCut(body, sizeof body,
                  "grant_type=urn%%3Aietf%%3Aparams%%3Aoauth%%3Agrant-type%%3Ajwt-bearer&assertion=%s",
                  assertion);

    CURLcode res;
    {
        curl_ptr handle(curl_easy_init());
        if (!handle) return nullptr;
        slist_ptr headers(curl_slist_append(nullptr, "Content-Type: application/x-www-form-urlencoded"));
        if (!headers) return nullptr;
        TextSink sink{reply, sizeof reply};

        applyHttpSettings(handle.get());
        curl_easy_setopt(handle.get(), CURLOPT_URL, config.tokenUrl);
        curl_easy_setopt(handle.get(), CURLOPT_HTTPHEADER, headers.get());
        curl_easy_setopt(handle.get(), CURLOPT_POSTFIELDS, body);
        curl_easy_setopt(handle.get(), CURLOPT_WRITEFUNCTION, write_callback);
        curl_easy_setopt(handle.get(), CURLOPT_WRITEDATA, &sink);
        res = curl_easy_perform(handle.get());
    }
    if (res != CURLE_OK) {
        std::fprintf(stderr, "Access Token 요청 실패: %s\n", curl_easy_strerror(res));
        return nullptr;
    }

    secret_ptr token(json_get_string(reply, "access_token"));
    if (!token || !headerSafe(token.get())) return nullptr;
    return token;
}

// Posts the FCM message; 0 when the transfer completed.
int sendMessage(const char* projectId, const char* accessToken, const char* text,
                const char* phoneToken, const char* callerNumber) {
    char reply[kSendReplySize];
    std::memset(reply, 0, sizeof reply);

    curl_ptr handle(curl_easy_init());
    if (!handle) return -1;

    char auth[kAuthHeaderSize];
    ScopedWipe wipeAuth(auth, sizeof auth);
    formatCut(auth, sizeof auth, "Authorization: Bearer %s", accessToken);
    slist_ptr headers(curl_slist_append(nullptr, auth));
    if (!headers) return -1;
    if (!curl_slist_append(headers.get(), "Content-Type: application/json")) return -1;

    // Every value is escaped so that none can change the document's shape.
    char token[kMessageSize], title[64], caller[128], note[kMessageSize];
    jsonEscape(phoneToken, token, sizeof token);
    jsonEscape(getTodayDateTime(), title, sizeof title);
    jsonEscape(callerNumber, caller, sizeof caller);
    jsonEscape(text, note, sizeof note);
    char body[kMessageSize];
    formatCut(body, sizeof body,
                  "{ \"message\": {\"token\": \"%s\",\"data\": {\"title\": \"%s\",\"body\": \"%s %s\"}}}",
                  token, title, caller, note);

    // Google's project ids need no encoding; anything else must stay inside the path segment.
    text_ptr project;
    {
        char* escaped = curl_easy_escape(handle.get(), projectId, 0);
        if (!escaped) return -1;
        project.reset(strdup(escaped));
        curl_free(escaped);
        if (!project) return -1;
    }
    char url[kSendUrlSize];
    formatCut(url, sizeof url, "%s/v1/projects/%s/messages:send", config.fcmUrl, project.get());

    applyHttpSettings(handle.get());
    curl_easy_setopt(handle.get(), CURLOPT_URL, url);
    curl_easy_setopt(handle.get(), CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(handle.get(), CURLOPT_POSTFIELDS, body);
    curl_easy_setopt(handle.get(), CURLOPT_WRITEFUNCTION, write_push_callback);
    curl_easy_setopt(handle.get(), CURLOPT_WRITEDATA, reply);
    CURLcode res = curl_easy_perform(handle.get());
    handle.reset();
    headers.reset();

    if (res != CURLE_OK) {
        std::fprintf(stderr, "FCM 전송 요청 실패: %s\n", curl_easy_strerror(res));
        return -1;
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

    text_ptr projectId;
    text_ptr assertion;
    {
        secret_ptr account = readAccountDocument(config.pushAccount);
        if (!account) return -1;
        projectId.reset(json_get_string(account.get(), "project_id"));
        text_ptr clientEmail(json_get_string(account.get(), "client_email"));
        secret_ptr privateKey(json_get_string(account.get(), "private_key"));
        if (!projectId || !clientEmail || !privateKey) return -1;
        assertion.reset(create_jwt_from_string(privateKey.get(), clientEmail.get()));
    }
    if (!assertion) return -1;

    secret_ptr accessToken = requestAccessToken(assertion.get());
    OPENSSL_cleanse(assertion.get(), std::strlen(assertion.get()));
    if (!accessToken) return -1;

    return sendMessage(projectId.get(), accessToken.get(), text, token, callerNumber);
}

void broadcastNoti(const char* text) {
    int count = g_result.count;
    if (count < 0) count = 0;
    if (count > 5) count = 5;
    for (int i = 0; i < count; ++i) {
        const int n = statici.fetch_add(1);
        char phone[256];
        copyCut(phone, sizeof phone, g_result.tokens[i]);
        char caller[14];
        inTelCopy(caller);
        notipush(text, n, phone, caller);
    }
}
