// The most a peer's reply may hold.
#pragma once
#include <cstddef>

// Largest reply the controller accepts; a longer reply fails the transfer.
// The body counts, and so do the header and trailer lines (replyFraming.h).
constexpr size_t kMaxReplyBytes = 1024 * 1024;
