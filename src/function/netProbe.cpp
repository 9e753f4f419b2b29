#include "function/netProbe.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "function/handles.h"
#include "function/httpOptions.h"
#include "function/textTools.h"
#include "vexlon/config.h"
#include "vexlon/writeCallback.h"

char localIP[25];
char publicIP[25];

void selectLocalIP(const struct ifaddrs* list, char* out, size_t cap) {
    for (const struct ifaddrs* e = list; e; e = e->ifa_next) {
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
        perror("getLocalIP");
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
    if (res != CURLE_OK) fprintf(stderr, "curl_easy_perform() failed: %s\n", curl_easy_strerror(res));
    return 0;
}

int checkInternet() {
    // Only the main thread probes, so the non-reentrant lookup is acceptable.
    struct hostent* host = gethostbyname(config.probeHost);
    if (!host || !host->h_addr_list || !host->h_addr_list[0] || host->h_length != 4) return 0;

    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return 0;

    struct sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(config.probePort));
    memcpy(&addr.sin_addr, host->h_addr_list[0], sizeof addr.sin_addr);

    struct timeval tv {2, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);

    int ok = connect(s, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) == 0;
    close(s);
    return ok ? 1 : 0;
}
