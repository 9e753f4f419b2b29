// The growing receive buffer of a request: libcurl's write callback joins the
// reply's pieces into one zero-terminated heap text, up to kMaxReplyBytes.
#pragma once
#include <cstddef>

struct ResponseBuffer {
    char* bytes;    // length bytes and a terminating NUL
    size_t length;
};

// Appends a piece to the ResponseBuffer* buffer; returns 0 (failing the
// transfer) when the reply would pass the limit or memory runs out, the
// buffer then keeping what it had.
size_t WriteMemoryCallback(void* piece, size_t size, size_t count, void* buffer);
