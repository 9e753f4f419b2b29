#include "function/writeCallback.h"

#include <cstring>

// Pieces of one reply are joined, so a reply that arrives in several chunks
// is read whole; a reply longer than the buffer fails the transfer.
size_t write_callback(void* data, size_t size, size_t count, void* dest) {
    size_t total = size * count;
    auto* sink = static_cast<TextSink*>(dest);
    if (!sink || !sink->text || sink->capacity == 0) return total;
    size_t used = strnlen(sink->text, sink->capacity - 1);
    size_t room = sink->capacity - 1 - used;
    size_t n = strnlen(static_cast<const char*>(data), total);
    if (n > room) {
        sink->overflowed = true;
        return 0;
    }
    memcpy(sink->text + used, data, n);
    sink->text[used + n] = '\0';
    return total;
}
