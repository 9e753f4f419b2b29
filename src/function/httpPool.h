// The pool of transfer handles that lets requests reuse connections, DNS
// answers and TLS sessions, and the watch on each handle's connections that
// keeps a stray byte from being read as the next reply.
#pragma once
#include <cstddef>
#include <curl/curl.h>

#include "function/httpOptions.h"

// A transfer handle taken from the pool. It keeps the connections it made
// and shares DNS answers and TLS sessions with every other pooled handle;
// it goes back to the pool when the owner is destroyed. Move-only.
class HttpHandle {
public:
    HttpHandle() = default;
    explicit HttpHandle(CURL* handle, bool reused = false) : handle_(handle), reused_(reused) {}
    HttpHandle(HttpHandle&& other) noexcept : handle_(other.handle_), reused_(other.reused_) { other.handle_ = nullptr; }
    HttpHandle& operator=(HttpHandle&& other) noexcept;
    HttpHandle(const HttpHandle&) = delete;
    HttpHandle& operator=(const HttpHandle&) = delete;
    ~HttpHandle() { reset(); }

    CURL* get() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr; }
    // Gives the handle back to the pool now.
    void reset();
    // Ends the handle with all its connections instead (one that stalled).
    void discard();
    // True when the handle came from the pool with kept-alive connections,
    // so that its request may go out on one of them.
    bool reused() const { return reused_; }

private:
    CURL* handle_ = nullptr;
    bool reused_ = false;
};

// A pooled handle, reset to libcurl's defaults (its live connections stay)
// and carrying every common option (applyHttpSettings). Empty when no handle
// can be made.
HttpHandle takeHttpHandle(HttpReach reach = HttpReach::HttpsOnly);

// While an object of this type lives, the next handle this thread takes is
// one that can carry a request to url's origin at once: one whose last request
// went there and whose HTTP/1.1 connections' last reply is past the moment in
// which a peer's stray bytes would come (or that speaks HTTP/2 there), else a
// fresh handle. Requests made after that one (by its reply's handler) take
// handles as usual. The caller screening uses it.
class HttpNoSettleWait {
public:
    explicit HttpNoSettleWait(const char* url);
    ~HttpNoSettleWait();
    HttpNoSettleWait(const HttpNoSettleWait&) = delete;
    HttpNoSettleWait& operator=(const HttpNoSettleWait&) = delete;
};

// True when the pooled handles share TLS sessions (libcurl 8.10 and later);
// older libcurl shares only DNS answers.
bool httpSharesTlsSessions();

// True when none of the sockets holds an unread byte, an end of stream or an
// error: the state of an idle HTTP/1.1 connection whose next reply can only
// answer the next request. Before a pooled handle is used again, and when it
// comes back, its connections are looked at this way; a handle with any
// other connection is given up with all its connections.
bool httpSocketsClean(const int* fds, size_t count);

// Idle handles the pool keeps; more may exist while requests are under way.
constexpr size_t kHttpPoolIdle = 5;
// Handles idle in the pool at this moment (for tests and diagnostics).
size_t httpPoolIdle();
