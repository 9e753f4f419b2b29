// The header and trailer cap and the framing check of replies.
#include "function/replyFraming.h"

#include <openssl/ssl.h>
#include <strings.h>

#include <array>
#include <cstdlib>
#include <cstring>

#include "function/replyCap.h"

namespace {

// What one transfer's header lines said so far. A handle is used by one
// thread at a time, and its transfer runs on the thread that set it up, so
// each thread keeps the records of the handles it set up last.
struct Framing {
    CURL* handle = nullptr;
    size_t headerBytes = 0;   // header and trailer lines of every response
    bool sawStatus = false;   // a status line came through replyHeaderLine
    bool http1 = false;
    long status = 0;
    bool chunked = false;
    bool haveLength = false;
    bool bodyBegun = false;   // the final response's headers ended: trailers follow
    unsigned long notifiesAtStatus = 0;
};

constexpr size_t kFramingSlots = 8;
thread_local std::array<Framing, kFramingSlots> tFraming;
thread_local size_t tNextSlot = 0;
// TLS close_notify alerts received on this thread.
thread_local unsigned long tCloseNotifies = 0;

Framing* findFraming(CURL* handle) {
    for (Framing& f : tFraming)
        if (f.handle == handle) return &f;
    return nullptr;
}

Framing& freshFraming(CURL* handle) {
    Framing* f = findFraming(handle);
    if (!f) {
        f = &tFraming[tNextSlot];
        tNextSlot = (tNextSlot + 1) % kFramingSlots;
    }
    *f = Framing();
    f->handle = handle;
    return *f;
}

bool startsWithNoCase(const char* line, size_t n, const char* word) {
    const size_t w = std::strlen(word);
    return n >= w && strncasecmp(line, word, w) == 0;
}

// True when the field value (after the name and colon) holds the word, in any case.
bool valueHolds(const char* line, size_t n, size_t from, const char* word) {
    const size_t w = std::strlen(word);
    for (size_t i = from; i + w <= n; ++i)
        if (strncasecmp(line + i, word, w) == 0) return true;
    return false;
}

void noteLine(Framing& f, const char* line, size_t n) {
    if (startsWithNoCase(line, n, "HTTP/")) {
        // A new response (an interim 1xx before the final one): its own framing.
        f.sawStatus = true;
        f.http1 = startsWithNoCase(line, n, "HTTP/1.");
        const char* sp = static_cast<const char*>(std::memchr(line, ' ', n));
        f.status = sp ? std::strtol(sp + 1, nullptr, 10) : 0;
        f.chunked = false;
        f.haveLength = false;
        f.bodyBegun = false;
        f.notifiesAtStatus = tCloseNotifies;
        return;
    }
    if (f.bodyBegun) return;  // a trailer changes nothing of the framing
    if (n <= 2 && (line[0] == '\r' || line[0] == '\n')) {
        if (f.status >= 200) f.bodyBegun = true;
        return;
    }
    static const char kLength[] = "content-length:";
    static const char kCoding[] = "transfer-encoding:";
    if (startsWithNoCase(line, n, kLength)) f.haveLength = true;
    if (startsWithNoCase(line, n, kCoding) && valueHolds(line, n, sizeof kCoding - 1, "chunked")) f.chunked = true;
}

// Counts the close_notify alerts that TLS connections receive on this thread.
void noteTlsMessage(int writeP, int, int contentType, const void* buf, size_t len, SSL*, void*) {
    const auto* bytes = static_cast<const unsigned char*>(buf);
    if (!writeP && contentType == SSL3_RT_ALERT && len == 2 && bytes[1] == SSL_AD_CLOSE_NOTIFY) ++tCloseNotifies;
}

CURLcode hookTlsContext(CURL*, void* sslctx, void*) {
    SSL_CTX_set_msg_callback(static_cast<SSL_CTX*>(sslctx), noteTlsMessage);
    return CURLE_OK;
}

}  // namespace

void watchReplyFraming(CURL* handle) {
    if (!handle) return;
    freshFraming(handle);
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, replyHeaderLine);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, handle);
    curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, hookTlsContext);
}

size_t replyHeaderLine(char* line, size_t size, size_t count, void* handle) {
    if (count != 0 && size > static_cast<size_t>(-1) / count) return 0;
    const size_t n = size * count;
    CURL* h = static_cast<CURL*>(handle);
    Framing* f = findFraming(h);
    if (!f) f = &freshFraming(h);
    curl_off_t body = 0;
    if (curl_easy_getinfo(h, CURLINFO_SIZE_DOWNLOAD_T, &body) != CURLE_OK || body < 0) body = 0;
    const size_t bodyBytes = static_cast<size_t>(body);
    if (f->headerBytes > kMaxReplyBytes || n > kMaxReplyBytes - f->headerBytes ||
        bodyBytes > kMaxReplyBytes - f->headerBytes - n)
        return 0;
    f->headerBytes += n;
    if (n > 0) noteLine(*f, line, n);
    return n;
}

CURLcode replyFramingResult(CURL* handle, CURLcode res) {
    if (res != CURLE_OK) return res;
    const Framing* f = findFraming(handle);
    // Headers that went to another callback, and HTTP/2, frame every body.
    if (!f || !f->sawStatus || !f->http1) return res;
    if (f->status < 200 || f->status == 204 || f->status == 304) return res;  // no body
    if (f->chunked || f->haveLength) return res;  // libcurl fails a body cut short of these
    const char* scheme = nullptr;
    if (curl_easy_getinfo(handle, CURLINFO_SCHEME, &scheme) != CURLE_OK || !scheme ||
        strcasecmp(scheme, "https") != 0)
        return res;  // plain HTTP has no way to tell
    return tCloseNotifies != f->notifiesAtStatus ? res : CURLE_PARTIAL_FILE;
}
