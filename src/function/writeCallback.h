// libcurl sink for short text replies into a fixed-size buffer.
#pragma once
#include <cstddef>

struct TextSink {
    char* text;       // zero-terminated, joined pieces
    size_t capacity;  // bytes, terminator included
    bool overflowed = false;  // the reply did not fit: the transfer failed
};

// Appends the chunk (stopping at a zero byte) within capacity - 1 and
// returns size * count. A chunk that does not fit is not taken at all: the
// sink is marked overflowed and 0 fails the transfer, so a reply cut short
// is never used as if whole. dest is a TextSink*.
size_t write_callback(void* data, size_t size, size_t count, void* dest);
