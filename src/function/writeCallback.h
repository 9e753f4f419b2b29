// libcurl sink for short text replies into a fixed-size buffer.
#pragma once
#include <cstddef>

struct TextSink {
    char* text;       // zero-terminated, joined pieces
    size_t capacity;  // bytes, terminator included
};

// Appends the chunk (stopping at a zero byte) within capacity - 1; always
// returns size * count. dest is a TextSink*.
size_t write_callback(void* data, size_t size, size_t count, void* dest);
