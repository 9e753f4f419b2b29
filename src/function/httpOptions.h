// Options every web request of the controller carries, the stop of transfers
// under way, and the lines that report a failed request. The pool of transfer
// handles is in function/httpPool.h.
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
