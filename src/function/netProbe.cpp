#include "function/netProbe.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "function/console.h"
#include "function/status.h"
#include "function/handles.h"
#include "function/httpOptions.h"
#include "function/httpPool.h"
#include "function/textTools.h"
#include "function/config.h"
#include "function/replyBuffer.h"
#include "function/writeCallback.h"

char localIP[25];
char publicIP[25];

void selectLocalIP(const struct ifaddrs* list, char* out, size_t cap) {
    for (const struct ifaddrs* e = list; e; e = e->ifa_next) {
        // An interface may have no address at all, so the null test must come before the family is
        // read.
        if (!e->ifa_addr || e->ifa_addr->sa_family != AF_INET) continue;
        if (e->ifa_name && strcmp(e->ifa_name, "lo") == 0) continue;
        const auto* in = reinterpret_cast<const struct sockaddr_in*>(e->ifa_addr);
        char text[INET_ADDRSTRLEN];
        if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) copyCut(out, cap, text);
    }
}

int getLocalIP() {
    struct ifaddrs* list = nullptr;
    if (getifaddrs(&list) == -1) {
        const int err = errno;
        perrorAt(LOG_ERR, "getLocalIP");
        statusStartFailed(std::string("the network interface list cannot be read (") + strerror(err) +
                          "); the unit must allow AF_NETLINK (RestrictAddressFamilies=): see "
                          "systemctl cat vexlon");
        exit(1);
    }
    selectLocalIP(list, localIP, sizeof localIP);
    freeifaddrs(list);
    return 0;
}

int getPublicIP() {
    // The echo service tells nothing secret: plain HTTP is allowed here.
    HttpHandle curl = takeHttpHandle(HttpReach::WebAny);
    if (!curl) return 0;
    TextSink sink{publicIP, sizeof publicIP};
    curl_easy_setopt(curl.get(), CURLOPT_URL, config.publicIpUrl);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, write_callback);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &sink);
    CURLcode res = curl_easy_perform(curl.get());
    if (res != CURLE_OK) {
        fprintf(stderr, "curl_easy_perform() failed: %s\n", curl_easy_strerror(res));
        reportFailedRequest("GET", config.publicIpUrl, transferFailure(res, sink.overflowed));
    }
    return 0;
}

namespace {

// Waits until the connect under way on s completes, at most limitMs from
// start; true when it succeeded.
bool awaitConnect(int s, const struct timespec& start, long limitMs) {
    for (;;) {
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        // The nanosecond part may be negative: from 10.9 s to 12.1 s gives 2000 - 800 = 1200 ms.
        long spent = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
        if (spent >= limitMs) return false;
        struct pollfd p {s, POLLOUT, 0};
        int r = poll(&p, 1, static_cast<int>(limitMs - spent));
        // The next round recounts from start, so repeated signals cannot stretch the limit.
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        // A failed connect also ends the poll; only SO_ERROR tells it from a successful one.
        int err = 0;
        socklen_t len = sizeof err;
        return getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
}

}  // namespace

int checkInternet() {
    // Only the main thread probes, so the non-reentrant lookup is acceptable.
    struct hostent* host = gethostbyname(config.probeHost);
    if (!host || !host->h_addr_list || !host->h_addr_list[0] || host->h_length != 4) return 0;

    const unique_fd owned(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int s = owned.get();
    if (!owned) return 0;

    struct sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(config.probePort));
    memcpy(&addr.sin_addr, host->h_addr_list[0], sizeof addr.sin_addr);

    struct timeval tv {2, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);

    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    int ok = connect(s, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) == 0;
    // A signal (Ctrl-C) breaks the wait but not the handshake: it goes on in
    // the kernel, so its outcome is still awaited within the same 2 s.
    if (!ok && errno == EINTR) ok = awaitConnect(s, start, 2000);
    return ok ? 1 : 0;
}
