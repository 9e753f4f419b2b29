// Options every web request of the controller carries, the stop of transfers
// under way and the lines of a failed request.
#include "function/httpOptions.h"

#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>

#include "function/console.h"
#include "function/handles.h"
#include "function/config.h"
#include "function/peerText.h"
#include "function/replyFraming.h"
#include "function/runState.h"
#include "function/status.h"
#include "function/textTools.h"

namespace {

// Time limit in milliseconds of the requests of an HttpFinalRequests scope on
// this thread; 0 outside one.
thread_local long tFinalMillis = 0;

// The progress check's user pointer: null for an ordinary request, this
// address for one that runs through a stop.
char kRunsThroughStop;

std::atomic<bool (*)()> gStopCheck{nullptr};

bool stopRequested() {
    if (stop_flag.load() != 0) return true;
    bool (*check)() = gStopCheck.load();
    return check != nullptr && check();
}

}  // namespace

// Returning non-zero ends the transfer with CURLE_ABORTED_BY_CALLBACK.
int httpStopProgress(void* mark, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    if (mark == &kRunsThroughStop) return 0;
    return stopRequested() ? 1 : 0;
}

void* httpProgressMark() { return tFinalMillis > 0 ? &kRunsThroughStop : nullptr; }

void applyHttpSettings(CURL* handle, HttpReach reach) {
    if (!handle) return;
    // libcurl's signal use is not safe with several threads.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    // One stalled server must not freeze the calling loop.
    // In milliseconds; a limit beyond 24 days is held there so that it fits a 32-bit long.
    long limitMs = config.httpTimeout > 0 ? static_cast<long>(std::min(config.httpTimeout, 86400 * 24)) * 1000L : 0;
    if (tFinalMillis > 0) limitMs = limitMs > 0 ? std::min(limitMs, tFinalMillis) : tFinalMillis;
    if (limitMs > 0) curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, limitMs);
    // Addresses come partly from outside (the address file): only web
    // requests, and only HTTPS where credentials or decisions travel.
    const char* schemes = reach == HttpReach::HttpsOnly ? "https" : "http,https";
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, schemes);
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, schemes);
    // An extra trust anchor; the system store stays trusted and verification stays on.
    if (config.httpCa[0] != '\0') curl_easy_setopt(handle, CURLOPT_CAINFO, config.httpCa);
    // HTTP/2 where the server offers it in the TLS handshake, HTTP/1.1 otherwise.
    curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    // Kept-alive connections stay usable through quiet spells as long as the
    // server keeps them (a dead one is noticed and replaced before the
    // request goes out), instead of being dropped at libcurl's 118 s; TCP
    // keepalive probes keep a NAT mapping and find a peer that vanished.
    curl_easy_setopt(handle, CURLOPT_MAXAGE_CONN, kHttpConnMaxIdleSec);
    curl_easy_setopt(handle, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(handle, CURLOPT_TCP_KEEPIDLE, 60L);
    curl_easy_setopt(handle, CURLOPT_TCP_KEEPINTVL, 20L);
    // A stop request ends the transfer under way instead of waiting out its limit.
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, httpStopProgress);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, httpProgressMark());
    // Header and trailer bytes count toward the reply's cap; a body whose end
    // cannot be known is told apart (replyFramingResult).
    watchReplyFraming(handle);
}

void setHttpStopCheck(bool (*check)()) { gStopCheck.store(check); }

HttpFinalRequests::HttpFinalRequests(long milliseconds) : saved_(tFinalMillis) {
    tFinalMillis = milliseconds > 0 ? milliseconds : 1;
}

HttpFinalRequests::~HttpFinalRequests() { tFinalMillis = saved_; }

std::string requestPeer(const char* url) {
    const char* const unparsable = "(not an address)";
    if (!url || !*url) return unparsable;
    curlu_ptr u(curl_url());
    if (!u || curl_url_set(u.get(), CURLUPART_URL, url, CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return unparsable;
    const auto part = [&](CURLUPart which, unsigned flags) {
        char* text = nullptr;
        std::string out;
        if (curl_url_get(u.get(), which, &text, flags) == CURLUE_OK && text) out = text;
        curl_free(text);
        return out;
    };
    const std::string scheme = part(CURLUPART_SCHEME, 0);
    const std::string host = part(CURLUPART_HOST, 0);
    const std::string port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
    const std::string path = part(CURLUPART_PATH, 0);
    if (scheme.empty() || host.empty()) return unparsable;
    return scheme + "://" + host + (port.empty() ? "" : ":" + port) + (path.empty() ? "/" : path);
}

void reportFailedRequest(const char* method, const char* url, const char* reason) {
    const std::string what = std::string(method) + " " + requestPeer(url) + " (" + (reason ? reason : "") + ")";
    // The address may come from the address file: never a raw control byte on the console.
    fprintfAt(stderr, LOG_WARNING, "request failed: %s\n", shownText(what).c_str());
    statusError(what);
}

void reportFailedStatus(const char* method, const char* url, long status) {
    char reason[32];
    formatCut(reason, sizeof reason, "HTTP status %ld", status);
    reportFailedRequest(method, url, reason);
}

bool isHttpsUrl(const char* url) { return url != nullptr && strncasecmp(url, "https://", 8) == 0; }

std::array<HttpsSetting, 4> httpsSettings(const DeviceConfig& cfg) {
    return {{
        {"[SERVER] url", cfg.serverUrl},
        {"[SERVER] addressFile", cfg.addressFile},
        {"[PUSH] tokenUrl", cfg.tokenUrl},
        {"[PUSH] fcmUrl", cfg.fcmUrl},
    }};
}

int refuseCleartextSettings() {
    int refused = 0;
    for (const HttpsSetting& s : httpsSettings(config)) {
        if (isHttpsUrl(s.value)) continue;
        std::fprintf(stderr, "%s refused: \"%s\" is not an https:// address; nothing is sent to it\n", s.name,
                     s.value);
        ++refused;
    }
    return refused;
}
