// Options every web request of the controller carries, and the pool of
// transfer handles that lets requests reuse connections, DNS answers and TLS
// sessions.
#pragma once
#include <array>
#include <cstddef>
#include <string>
#include <curl/curl.h>

#include "function/replyCap.h"

// Seconds a kept-alive connection may sit idle and still be reused.
constexpr long kHttpConnMaxIdleSec = 600;


// Which schemes a request may use. The management service, the address file,
// the token and the FCM requests carry credentials and decisions: HTTPS only.
// The public-address echo tells nothing secret and may be plain HTTP.
enum class HttpReach { HttpsOnly, WebAny };

// CURLOPT_NOSIGNAL, the [HTTP] timeout as a whole-transfer limit, the
// [HTTP] ca bundle as an extra trust anchor (the system store stays trusted),
// the allowed schemes, and a progress check that ends the transfer once a
// stop is requested (see HttpFinalRequests for the exception).
void applyHttpSettings(CURL* handle, HttpReach reach = HttpReach::HttpsOnly);

// The progress check applyHttpSettings installs (it ends the transfer at a
// stop), and the progress data it gives it on this thread now; for a
// request that chains a check of its own in front of it.
int httpStopProgress(void* mark, curl_off_t, curl_off_t, curl_off_t, curl_off_t);
void* httpProgressMark();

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

// Where a request went, for the line that reports its failure: scheme, host,
// port (the scheme's own when the address names none) and path of url, as
// "https://host:443/CID/schedule.asp". User, password, query and fragment are
// left out, as they may carry a key. "(not an address)" when url does not parse.
std::string requestPeer(const char* url);

// After a failed request: "request failed: <method> <peer> (<reason>)" on
// standard error, and the same as the live status's last error.
void reportFailedRequest(const char* method, const char* url, const char* reason);
// The same for a reply with an error status: the reason "HTTP status <status>".
void reportFailedStatus(const char* method, const char* url, long status);

// True when url begins with "https://" (the scheme in any case).
bool isHttpsUrl(const char* url);

struct DeviceConfig;

// An address setting that must be HTTPS: its name as config.ini spells it
// and its value in cfg.
struct HttpsSetting {
    const char* name;
    const char* value;
};
// [SERVER] url and addressFile, [PUSH] tokenUrl and fcmUrl, in that order.
std::array<HttpsSetting, 4> httpsSettings(const DeviceConfig& cfg);

// Prints one line on stderr for each address setting that must be HTTPS
// ([SERVER] url and addressFile, [PUSH] tokenUrl and fcmUrl) but is not;
// requests to such an address are refused before anything is sent. Run once
// at start. Returns how many settings were refused.
int refuseCleartextSettings();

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

// Extra stop test for transfers under way, besides stop_flag: the controller
// installs one that reads the stop switch. It runs on the requesting thread
// about once a second while a transfer waits, more often while data moves;
// it may set stop_flag itself. Null removes it.
void setHttpStopCheck(bool (*check)());

// While an object of this type lives, requests made on its thread run even
// though a stop has been requested, each limited to `milliseconds` in all
// (or to [HTTP] timeout when that is shorter): the shutdown's last report is
// sent this way, so it cannot hold up the exit.
class HttpFinalRequests {
public:
    explicit HttpFinalRequests(long milliseconds);
    ~HttpFinalRequests();
    HttpFinalRequests(const HttpFinalRequests&) = delete;
    HttpFinalRequests& operator=(const HttpFinalRequests&) = delete;

private:
    long saved_;
};
