#include "function/replyBuffer.h"

#include <cstdlib>
#include <cstring>

#include "function/httpOptions.h"

const char* transferFailure(CURLcode res, bool overflowed) {
    if (overflowed && res == CURLE_WRITE_ERROR) return "reply longer than its buffer";
    return curl_easy_strerror(res);
}

size_t WriteMemoryCallback(void* piece, size_t size, size_t count, void* buffer) {
    auto* reply = static_cast<ResponseBuffer*>(buffer);
    if (!reply || !reply->bytes) return 0;
    if (count != 0 && size > static_cast<size_t>(-1) / count) return 0;
    const size_t n = size * count;
    if (n == 0) return 0;
    // A reply beyond the limit fails the transfer instead of growing without bound.
    if (reply->length > kMaxReplyBytes || n > kMaxReplyBytes - reply->length) {
        reply->overflowed = true;
        return 0;
    }
    char* grown = static_cast<char*>(std::realloc(reply->bytes, reply->length + n + 1));
    if (!grown) return 0;  // the buffer keeps what it had
    reply->bytes = grown;
    std::memcpy(reply->bytes + reply->length, piece, n);
    reply->length += n;
    reply->bytes[reply->length] = '\0';
    return n;
}
