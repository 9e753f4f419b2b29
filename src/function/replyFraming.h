// What a reply's own framing says about its end, and the cap on the header
// and trailer bytes a peer may send.
//
// libcurl does not count header or trailer lines against a write callback's
// cap, and it keeps every line it is given: a chunked reply whose trailer
// never ends grew the process without bound. And a body that only the close
// of the connection ends (no Content-Length, no chunking) counts as whole at
// any TCP close, also when a middlebox cut it without TLS close_notify.
#pragma once
#include <cstddef>
#include <curl/curl.h>

// Sets the header callback and the TLS context hook on handle and starts a
// new count for its next transfer. applyHttpSettings calls it, so every
// request carries it; a caller that sets a header callback of its own
// should call replyHeaderLine from it.
void watchReplyFraming(CURL* handle);

// Counts one header or trailer line of handle's transfer and notes what it
// says about the framing. Returns size * count, or 0 (failing the transfer
// with CURLE_WRITE_ERROR) once the header and trailer lines, together with
// the body received so far, pass kMaxReplyBytes.
size_t replyHeaderLine(char* line, size_t size, size_t count, void* handle);

// The outcome of handle's finished transfer, res as curl_easy_perform gave
// it: CURLE_PARTIAL_FILE for a reply over HTTPS whose body only the close
// of the connection ended, when that close came without TLS close_notify,
// since then nothing tells a whole reply from a cut one. res otherwise.
// Only for a transfer run by curl_easy_perform on this thread.
CURLcode replyFramingResult(CURL* handle, CURLcode res);
