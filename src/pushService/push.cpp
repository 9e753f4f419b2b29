#include "pushService/push.h"

#include <cstdio>
#include <cstring>
#include <openssl/crypto.h>
#include <string>

#include "function/handles.h"
#include "function/httpOptions.h"
#include "function/httpPool.h"
#include "function/textTools.h"
#include "function/timeText.h"
#include "pushService/accessToken.h"
#include "pushService/jwt.h"
#include "function/config.h"

std::atomic<int> statici{98};
std::atomic<int> oldNoti{999};

namespace {

constexpr size_t kSendUrlSize = 512;
constexpr size_t kAuthHeaderSize = 5000;
constexpr size_t kMessageSize = 2048;
constexpr size_t kSendReplySize = 4096;

}  // namespace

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
        reportFailedStatus("POST", url.c_str(), httpStatus);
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
