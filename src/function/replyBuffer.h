// The growing receive buffer of a request: libcurl's write callback joins the
// reply's pieces into one zero-terminated heap text, up to kMaxReplyBytes.
#pragma once
#include <cstddef>
#include <cstdlib>

#include <curl/curl.h>

struct ResponseBuffer {
    char* bytes;    // length bytes and a terminating NUL
    size_t length;
    bool overflowed = false;  // the reply passed the limit: the transfer failed
};

// What the failure line of a transfer says: that the reply did not fit its
// buffer when the receive callback ended it for that, else libcurl's text.
const char* transferFailure(CURLcode res, bool overflowed);

// Appends a piece to the ResponseBuffer* buffer; returns 0 (failing the
// transfer) when the reply would pass the limit or memory runs out, the
// buffer then keeping what it had (and marked overflowed for the limit).
size_t WriteMemoryCallback(void* piece, size_t size, size_t count, void* buffer);

// Owns the receive buffer of one request: an empty text to begin with (null
// bytes when even that could not be had), freed at the end unless released.
struct ReplyBuffer {
    ResponseBuffer buf{nullptr, 0};
    ReplyBuffer() {
        buf.bytes = static_cast<char*>(std::malloc(1));
        if (buf.bytes) buf.bytes[0] = '\0';
    }
    ~ReplyBuffer() { std::free(buf.bytes); }
    ReplyBuffer(const ReplyBuffer&) = delete;
    ReplyBuffer& operator=(const ReplyBuffer&) = delete;
    // Hands the text over to the caller, who frees it.
    char* release() {
        char* bytes = buf.bytes;
        buf = ResponseBuffer{nullptr, 0};
        return bytes;
    }
};
