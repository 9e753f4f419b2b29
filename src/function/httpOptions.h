// Options every HTTPS request of the controller carries.
#pragma once
#include <cstddef>
#include <curl/curl.h>

// Largest reply body the controller accepts; a longer reply fails the transfer.
constexpr size_t kMaxReplyBytes = 1024 * 1024;

// CURLOPT_NOSIGNAL, the [HTTP] timeout as a whole-transfer limit and the
// [HTTP] ca bundle as an extra trust anchor (the system store stays trusted).
void applyHttpSettings(CURL* handle);
