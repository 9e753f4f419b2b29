// Options every web request of the controller carries, and the pool of
// transfer handles with the share that holds their DNS answers and TLS sessions.
#include "function/httpOptions.h"

#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <vector>

#include "vexlon/config.h"
#include "vexlon/controller.h"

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

// Returning non-zero ends the transfer with CURLE_ABORTED_BY_CALLBACK.
int stopAwareProgress(void* mark, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    if (mark == &kRunsThroughStop) return 0;
    return stopRequested() ? 1 : 0;
}

// The pool and the share live until the process ends: a door thread may still
// be making a request while main returns, so neither is ever destroyed.
struct Pool {
    std::mutex mutex;
    std::vector<CURL*> idle;
    std::mutex shareLocks[CURL_LOCK_DATA_LAST];
    CURLSH* share = nullptr;
};

void lockShared(CURL*, curl_lock_data data, curl_lock_access, void* pool) {
    if (data >= 0 && data < CURL_LOCK_DATA_LAST) static_cast<Pool*>(pool)->shareLocks[data].lock();
}

void unlockShared(CURL*, curl_lock_data data, void* pool) {
    if (data >= 0 && data < CURL_LOCK_DATA_LAST) static_cast<Pool*>(pool)->shareLocks[data].unlock();
}

}  // namespace

bool httpSharesTlsSessions() {
    // Before 8.10 libcurl hands one OpenSSL session object to several
    // connections at once, and OpenSSL changes it during a handshake outside
    // the share's lock: a data race between threads. There each handle keeps
    // only the sessions of its own kept-alive connections.
    const curl_version_info_data* v = curl_version_info(CURLVERSION_NOW);
    return v && v->version_num >= 0x080a00;
}

namespace {

Pool& pool() {
    static Pool* const p = [] {
        auto* made = new Pool;
        made->idle.reserve(kHttpPoolIdle);
        CURLSH* share = curl_share_init();
        if (share) {
            curl_share_setopt(share, CURLSHOPT_LOCKFUNC, lockShared);
            curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, unlockShared);
            curl_share_setopt(share, CURLSHOPT_USERDATA, made);
            // Connections are not shared: libcurl does not support one
            // connection cache used by concurrent threads. Each pooled
            // handle keeps its own instead.
            bool ok = curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK;
            if (ok && httpSharesTlsSessions())
                ok = curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK;
            if (!ok) {
                curl_share_cleanup(share);
                share = nullptr;
            }
        }
        made->share = share;
        return made;
    }();
    return *p;
}

}  // namespace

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
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, stopAwareProgress);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, tFinalMillis > 0 ? &kRunsThroughStop : nullptr);
}

HttpHandle& HttpHandle::operator=(HttpHandle&& other) noexcept {
    if (this != &other) {
        reset();
        handle_ = other.handle_;
        other.handle_ = nullptr;
    }
    return *this;
}

void HttpHandle::reset() {
    CURL* h = handle_;
    handle_ = nullptr;
    if (!h) return;
    // Forget the finished request's buffers and callbacks; the connections stay.
    curl_easy_reset(h);
    Pool& p = pool();
    {
        std::lock_guard<std::mutex> lock(p.mutex);
        if (p.idle.size() < kHttpPoolIdle) {
            p.idle.push_back(h);
            return;
        }
    }
    curl_easy_cleanup(h);
}

HttpHandle takeHttpHandle(HttpReach reach) {
    Pool& p = pool();
    CURL* h = nullptr;
    {
        std::lock_guard<std::mutex> lock(p.mutex);
        // The most recently used handle is the likeliest to hold a live connection.
        if (!p.idle.empty()) {
            h = p.idle.back();
            p.idle.pop_back();
        }
    }
    if (h) {
        curl_easy_reset(h);  // keeps its connections and its share
    } else {
        h = curl_easy_init();
        if (!h) return HttpHandle();
        if (p.share) curl_easy_setopt(h, CURLOPT_SHARE, p.share);
    }
    applyHttpSettings(h, reach);
    return HttpHandle(h);
}

size_t httpPoolIdle() {
    Pool& p = pool();
    std::lock_guard<std::mutex> lock(p.mutex);
    return p.idle.size();
}

void setHttpStopCheck(bool (*check)()) { gStopCheck.store(check); }

HttpFinalRequests::HttpFinalRequests(long milliseconds) : saved_(tFinalMillis) {
    tFinalMillis = milliseconds > 0 ? milliseconds : 1;
}

HttpFinalRequests::~HttpFinalRequests() { tFinalMillis = saved_; }

bool isHttpsUrl(const char* url) { return url != nullptr && strncasecmp(url, "https://", 8) == 0; }

int refuseCleartextSettings() {
    const struct {
        const char* name;
        const char* value;
    } settings[] = {
        {"[SERVER] url", config.serverUrl},
        {"[SERVER] addressFile", config.addressFile},
        {"[PUSH] tokenUrl", config.tokenUrl},
        {"[PUSH] fcmUrl", config.fcmUrl},
    };
    int refused = 0;
    for (const auto& s : settings) {
        if (isHttpsUrl(s.value)) continue;
        std::fprintf(stderr, "%s refused: \"%s\" is not an https:// address; nothing is sent to it\n", s.name,
                     s.value);
        ++refused;
    }
    return refused;
}
