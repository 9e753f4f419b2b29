// The pool of transfer handles with the share that holds their DNS answers
// and TLS sessions, and the sockets of each handle's connections.
#include "function/httpPool.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

// The sockets of one handle's connections, kept by libcurl's open and close
// callbacks, so that every connection the handle may reuse can be looked at.
// Only the thread that holds the handle (or cleans it up) touches it.
struct HandleSockets {
    struct Open {
        curl_socket_t fd;
        dev_t dev;
        ino_t ino;
        // HTTP/2: every reply is bound to its stream, and frames the peer
        // sends between requests (settings, pings) are libcurl's to read.
        bool multiplexed = false;
    };
    std::vector<Open> open;
    // When the handle last came back to the pool with its connections clean.
    std::chrono::steady_clock::time_point returned{};
    // Scheme, host and port of its last request ("https://host:443").
    std::string origin;
};

// A peer that writes stray bytes after a reply writes them a moment after
// it: a handle taken again sooner than this after its last reply first
// waits out the rest of the moment, watching its connections.
constexpr int kReplySettleMillis = 25;

curl_socket_t openTrackedSocket(void* sockets, curlsocktype, struct curl_sockaddr* address) {
    const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd < 0) return CURL_SOCKET_BAD;
    struct stat st {};
    if (::fstat(fd, &st) == 0) static_cast<HandleSockets*>(sockets)->open.push_back({fd, st.st_dev, st.st_ino, false});
    return fd;
}

int closeTrackedSocket(void* sockets, curl_socket_t fd) {
    auto& open = static_cast<HandleSockets*>(sockets)->open;
    open.erase(std::remove_if(open.begin(), open.end(), [fd](const HandleSockets::Open& o) { return o.fd == fd; }),
               open.end());
    return ::close(fd);
}

// The pool and the share live until the process ends: a door thread may still
// be making a request while main returns, so neither is ever destroyed.
struct Pool {
    std::mutex mutex;
    std::vector<CURL*> idle;
    // The socket list of every handle the pool made, idle or taken.
    std::unordered_map<CURL*, std::unique_ptr<HandleSockets>> sockets;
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

namespace {

HandleSockets* socketsOf(Pool& p, CURL* h) {
    std::lock_guard<std::mutex> lock(p.mutex);
    auto it = p.sockets.find(h);
    return it == p.sockets.end() ? nullptr : it->second.get();
}

// Ends a handle and its connections for good.
void discardHandle(Pool& p, CURL* h) {
    // The handle's entry leaves the table before the handle is freed: another
    // thread's curl_easy_init may hand out the same address at once, and its
    // new entry must not be the one erased. The sockets record outlives the
    // clean-up, whose connections close through closeTrackedSocket.
    std::unique_ptr<HandleSockets> sockets;
    {
        std::lock_guard<std::mutex> lock(p.mutex);
        auto it = p.sockets.find(h);
        if (it != p.sockets.end()) {
            sockets = std::move(it->second);
            p.sockets.erase(it);
        }
    }
    curl_easy_cleanup(h);
}

}  // namespace

bool httpSocketsClean(const int* fds, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        char byte;
        ssize_t n;
        do {
            n = ::recv(fds[i], &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        } while (n < 0 && errno == EINTR);
        // Nothing to read is the one sound state of an idle HTTP/1.1
        // connection; a byte is a reply to no request of ours, 0 the peer's
        // end of stream, and an error a broken connection.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        return false;
    }
    return true;
}

namespace {

// The handle's kept HTTP/1.1 connections. On those, a byte that arrives
// between requests would be read as the next reply; HTTP/2 connections are
// left to libcurl.
std::vector<int> liveSockets(const HandleSockets& sockets) {
    std::vector<int> fds;
    for (const HandleSockets::Open& o : sockets.open) {
        if (o.multiplexed) continue;
        // A number that libcurl closed without the callback may since name
        // another file: it is not a connection of this handle.
        struct stat st {};
        if (::fstat(o.fd, &st) != 0 || st.st_dev != o.dev || st.st_ino != o.ino) continue;
        fds.push_back(o.fd);
    }
    return fds;
}

// True when none of the handle's kept HTTP/1.1 connections holds an unread
// byte, an end of stream or an error, so that the next reply read on any of
// them can only be the answer to the next request.
bool connectionsClean(HandleSockets& sockets) {
    const std::vector<int> fds = liveSockets(sockets);
    return httpSocketsClean(fds.data(), fds.size());
}

// True when nothing arrives on the handle's connections until its last
// reply is kReplySettleMillis old (at once when it already is).
bool connectionsSettled(HandleSockets& sockets) {
    using namespace std::chrono;
    const steady_clock::time_point until = sockets.returned + milliseconds(kReplySettleMillis);
    // The usual case: the last reply is older than the moment, and the look
    // just made at its sockets is all there is to do.
    if (steady_clock::now() >= until) return true;
    const std::vector<int> fds = liveSockets(sockets);
    if (fds.empty()) return true;
    std::vector<pollfd> polls;
    for (int fd : fds) polls.push_back(pollfd{fd, POLLIN, 0});
    for (;;) {
        const long left = duration_cast<milliseconds>(until - steady_clock::now()).count();
        if (left <= 0) return true;
        const int n = ::poll(polls.data(), polls.size(), static_cast<int>(left));
        if (n == 0) return true;
        if (n < 0 && errno == EINTR) continue;
        return false;  // a byte, the peer's close or an error
    }
}

// Marks the connection of the handle's last transfer when it spoke HTTP/2.
void markMultiplexed(CURL* h, HandleSockets& sockets) {
    long version = 0;
    curl_socket_t fd = CURL_SOCKET_BAD;
    if (curl_easy_getinfo(h, CURLINFO_HTTP_VERSION, &version) != CURLE_OK) return;
    if (version != CURL_HTTP_VERSION_2_0 && version != CURL_HTTP_VERSION_3) return;
    if (curl_easy_getinfo(h, CURLINFO_ACTIVESOCKET, &fd) != CURLE_OK || fd == CURL_SOCKET_BAD) return;
    for (HandleSockets::Open& o : sockets.open)
        if (o.fd == fd) o.multiplexed = true;
}

// True when the handle may carry a request at once: its last reply is older
// than the settle moment, or it keeps no HTTP/1.1 connection.
bool handleSettled(const HandleSockets& sockets, std::chrono::steady_clock::time_point now) {
    if (now >= sockets.returned + std::chrono::milliseconds(kReplySettleMillis)) return true;
    return liveSockets(sockets).empty();
}

// Set by HttpNoSettleWait for the next handle this thread takes: the
// origin of its request (scheme, host and port).
thread_local bool tNoSettleWait = false;
thread_local std::string tNoSettleOrigin;

std::string originOf(const char* url) {
    std::string peer = requestPeer(url);
    const size_t scheme = peer.find("://");
    if (scheme == std::string::npos) return std::string();
    const size_t path = peer.find('/', scheme + 3);
    if (path != std::string::npos) peer.resize(path);
    return peer;
}

// With p.mutex held: takes the idle handle for the next request out of the
// pool, or returns null for a fresh one. The most recently used handle is the
// likeliest to hold a live connection; it is watched for the rest of its
// moment when its last reply is that young. A request that must not wait
// takes the most recently used settled handle whose last request went to
// its origin, or a fresh one.
CURL* pickIdleLocked(Pool& p, bool mustNotWait, const std::string& origin) {
    if (mustNotWait) {
        const auto now = std::chrono::steady_clock::now();
        for (size_t i = p.idle.size(); i-- > 0;) {
            auto it = p.sockets.find(p.idle[i]);
            if (it == p.sockets.end() || it->second->origin != origin || !handleSettled(*it->second, now)) continue;
            CURL* h = p.idle[i];
            p.idle.erase(p.idle.begin() + static_cast<std::ptrdiff_t>(i));
            return h;
        }
        return nullptr;
    }
    if (p.idle.empty()) return nullptr;
    CURL* h = p.idle.back();
    p.idle.pop_back();
    return h;
}

}  // namespace

HttpNoSettleWait::HttpNoSettleWait(const char* url) {
    tNoSettleWait = true;
    tNoSettleOrigin = originOf(url);
}

HttpNoSettleWait::~HttpNoSettleWait() { tNoSettleWait = false; }

HttpHandle& HttpHandle::operator=(HttpHandle&& other) noexcept {
    if (this != &other) {
        reset();
        handle_ = other.handle_;
        reused_ = other.reused_;
        other.handle_ = nullptr;
    }
    return *this;
}

void HttpHandle::reset() {
    CURL* h = handle_;
    handle_ = nullptr;
    if (!h) return;
    Pool& p = pool();
    // A connection that already holds more than the reply just read (a second
    // reply, stray bytes, the peer's close) is not kept for another request.
    HandleSockets* sockets = socketsOf(p, h);
    if (sockets) {
        markMultiplexed(h, *sockets);
        char* url = nullptr;
        if (curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url) sockets->origin = originOf(url);
    }
    if (!sockets || !connectionsClean(*sockets)) {
        discardHandle(p, h);
        return;
    }
    sockets->returned = std::chrono::steady_clock::now();
    // Forget the finished request's buffers and callbacks; the connections stay.
    curl_easy_reset(h);
    {
        std::lock_guard<std::mutex> lock(p.mutex);
        if (p.idle.size() < kHttpPoolIdle) {
            p.idle.push_back(h);
            return;
        }
    }
    discardHandle(p, h);
}

void HttpHandle::discard() {
    if (handle_) discardHandle(pool(), handle_);
    handle_ = nullptr;
}

HttpHandle takeHttpHandle(HttpReach reach) {
    Pool& p = pool();
    CURL* h = nullptr;
    // Only the scope's first request; those its reply's handler makes may wait.
    const bool mustNotWait = tNoSettleWait;
    tNoSettleWait = false;
    {
        std::lock_guard<std::mutex> lock(p.mutex);
        h = pickIdleLocked(p, mustNotWait, tNoSettleOrigin);
    }
    HandleSockets* sockets = h ? socketsOf(p, h) : nullptr;
    // Bytes that came while the handle sat idle (a late second reply, an
    // error page, the peer's close) would be read as the next request's
    // reply: such a handle is given up with its connections, and the request
    // goes out on a fresh one.
    if (h && (!sockets || !connectionsClean(*sockets) || !connectionsSettled(*sockets))) {
        discardHandle(p, h);
        h = nullptr;
    }
    const bool reused = h && !sockets->open.empty();
    if (h) {
        curl_easy_reset(h);  // keeps its connections and its share
    } else {
        h = curl_easy_init();
        if (!h) return HttpHandle();
        if (p.share) curl_easy_setopt(h, CURLOPT_SHARE, p.share);
        auto made = std::make_unique<HandleSockets>();
        sockets = made.get();
        std::lock_guard<std::mutex> lock(p.mutex);
        p.sockets[h] = std::move(made);
    }
    // curl_easy_reset forgets the socket callbacks; a connection keeps the
    // close callback it was opened with.
    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, openTrackedSocket);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, sockets);
    curl_easy_setopt(h, CURLOPT_CLOSESOCKETFUNCTION, closeTrackedSocket);
    curl_easy_setopt(h, CURLOPT_CLOSESOCKETDATA, sockets);
    applyHttpSettings(h, reach);
    return HttpHandle(h, reused);
}

size_t httpPoolIdle() {
    Pool& p = pool();
    std::lock_guard<std::mutex> lock(p.mutex);
    return p.idle.size();
}

