// One FCM push's parts: the sequence counters, the message body and its
// send address, and the sink that keeps FCM's reply.
#include "pushService/push.h"

#include <cstring>
#include <string>

#include "function/textTools.h"
#include "pushService/jwt.h"
#include "function/config.h"

std::atomic<int> statici{98};
std::atomic<int> oldNoti{999};

namespace {

constexpr size_t kSendUrlSize = 512;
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
