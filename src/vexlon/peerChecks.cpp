// The configuration check's questions to the peers, each asked once the way
// the controller asks it: the address file and the registry (one request
// each on a pooled handle), the link server (a connection closed again at
// once), the token endpoint and the internet probe; and the host and port a
// check line names.
#include "vexlon/configCheck.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "function/handles.h"
#include "function/httpPool.h"
#include "function/netProbe.h"
#include "function/peerText.h"
#include "function/replyBuffer.h"
#include "function/replyFraming.h"
#include "function/runState.h"
#include "function/textTools.h"
#include "pushService/accessToken.h"
#include "serverDB/registry.h"
#include "serverDB/seam.h"
#include "serverDB/transport.h"
#include "vexlon/configCheckInternal.h"

using configcheck::add;

namespace {

// How long the check waits for the link server to accept.
constexpr int kLinkConnectMillis = 5000;

std::string took(long long ms) { return std::to_string(ms) + " ms"; }

// One request the way the controller makes it (a pooled handle with every
// common option): a GET, or a form POST when body is given.
struct Transfer {
    // Starts as a failure, so a transfer that never got a buffer or a handle is reported as failed
    // and not as an empty success.
    CURLcode res = CURLE_FAILED_INIT;
    long status = 0;
    std::string reply;
    long long ms = 0;
};

Transfer transfer(const char* url, const char* body) {
    Transfer t;
    ReplyBuffer reply;
    if (!reply.buf.bytes) return t;
    const long long start = monotonicMillis();
    {
        HttpHandle handle = takeHttpHandle();
        if (handle) {
            curl_easy_setopt(handle.get(), CURLOPT_URL, url);
            if (body) {
                curl_easy_setopt(handle.get(), CURLOPT_POST, 1L);
                curl_easy_setopt(handle.get(), CURLOPT_POSTFIELDS, body);
            }
            curl_easy_setopt(handle.get(), CURLOPT_WRITEFUNCTION, WriteMemoryCallback);
            curl_easy_setopt(handle.get(), CURLOPT_WRITEDATA, &reply.buf);
            t.res = replyFramingResult(handle.get(), curl_easy_perform(handle.get()));
            curl_easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &t.status);
        }
    }
    t.ms = monotonicMillis() - start;
    t.reply.assign(reply.buf.bytes, reply.buf.length);
    return t;
}

// "what URL at host:port" and how it went: false (after an error line) when
// the transfer failed or the reply is an error page.
bool transferWent(const Transfer& t, const std::string& what, ConfigFindings& out) {
    // The transport is judged first, because without a completed transfer the status may still be
    // 0 and would pass the test below.
    if (t.res != CURLE_OK) {
        add(out, ConfigFinding::Error, what + " failed after " + took(t.ms) + ": " + curl_easy_strerror(t.res));
        return false;
    }
    // Only 400 and above counts as an error page: a 302 still goes on to the caller, which judges
    // the reply itself.
    if (t.status >= 400) {
        add(out, ConfigFinding::Error, what + " answered HTTP " + std::to_string(t.status) + " in " + took(t.ms));
        return false;
    }
    return true;
}

void checkAddressFile(ConfigFindings& out) {
    // The base address settles as at start, so that the registry request goes
    // where the controller's requests would.
    copyCut(serverAddress, sizeof serverAddress, config.serverUrl);
    const std::string what =
        std::string("address file ") + config.addressFile + " at " + hostPortOf(config.addressFile);
    const Transfer t = transfer(config.addressFile, nullptr);
    if (!transferWent(t, what, out)) return;
    char settled[sizeof serverAddress];
    const char* refused = settleServerAddress(t.reply.c_str(), settled, sizeof settled);
    if (refused) {
        add(out, ConfigFinding::Warning, what + " answered in " + took(t.ms) + ", but is ignored: " + refused +
                                             "; the base address stays " + serverAddress);
        return;
    }
    std::memcpy(serverAddress, settled, sizeof settled);
    add(out, ConfigFinding::Ok, what + " answered in " + took(t.ms) + ": the base address is " + shownText(serverAddress));
}

void checkRegistry(ConfigFindings& out) {
    char data[64];
    formatCut(data, sizeof data, "f1=%s", config.tel);
    char body[512];
    char url[256];
    formRequestBody(data, body, sizeof body);
    formRequestUrl(1, url, sizeof url);
    const std::string what = std::string("registry request ") + url + " at " + hostPortOf(url);
    const Transfer t = transfer(url, body);
    if (!transferWent(t, what, out)) return;
    xmldoc_ptr doc(parseEnvelope(t.reply.data(), t.reply.size()));
    if (!doc || !xmlDocGetRootElement(doc.get())) {
        add(out, ConfigFinding::Error, what + " answered in " + took(t.ms) + " with a reply that is not XML");
        return;
    }
    std::memset(&g_result, 0, sizeof g_result);
    applyNotificationDoc(doc.get());
    if (g_result.count == 0) {
        add(out, ConfigFinding::Warning,
            what + " answered in " + took(t.ms) + ": no phone is registered for tel " + config.tel +
                ", so no push will be sent");
        return;
    }
    add(out, ConfigFinding::Ok, what + " answered in " + took(t.ms) + ": " + std::to_string(g_result.count) +
                                    (g_result.count == 1 ? " phone" : " phones") + " registered, site " +
                                    shownText(g_result.fid));
}

// A TCP connection to the link server, closed again at once: no hello is sent.
void checkLink(ConfigFindings& out) {
    const std::string what = std::string("link server ") + config.serverIp + ":" + std::to_string(config.serverPort);
    struct sockaddr_in addr {};
    addr.sin_family = AF_INET;
    if (inet_pton(AF_INET, config.serverIp, &addr.sin_addr) != 1 || config.serverPort < 1 ||
        config.serverPort > 65535) {
        add(out, ConfigFinding::Error, what + " is not a dotted IPv4 address with a port (1-65535)");
        return;
    }
    addr.sin_port = htons(static_cast<uint16_t>(config.serverPort));
    const long long start = monotonicMillis();
    unique_fd sock(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    const int s = sock.get();
    if (s < 0) {
        add(out, ConfigFinding::Error, what + ": no socket: " + std::strerror(errno));
        return;
    }
    int err = 0;
    if (connect(s, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
        err = errno;
        if (err == EINPROGRESS) {
            struct pollfd p {s, POLLOUT, 0};
            int r;
            do r = poll(&p, 1, kLinkConnectMillis);
            while (r < 0 && errno == EINTR);
            socklen_t len = sizeof err;
            if (r == 0) err = ETIMEDOUT;
            else if (r < 0 || getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
        }
    }
    sock.reset();
    const long long ms = monotonicMillis() - start;
    if (err != 0)
        add(out, ConfigFinding::Error, what + " refused or unreachable after " + took(ms) + ": " + std::strerror(err));
    else
        add(out, ConfigFinding::Ok, what + " accepted a connection in " + took(ms));
}

// tryAccessToken answers with an empty string when it got a token and with the reason otherwise;
// the token itself is not shown.
void checkToken(ConfigFindings& out) {
    const std::string what = std::string("token endpoint ") + config.tokenUrl + " at " + hostPortOf(config.tokenUrl);
    const long long start = monotonicMillis();
    const std::string fault = tryAccessToken();
    const long long ms = monotonicMillis() - start;
    if (fault.empty())
        add(out, ConfigFinding::Ok, what + " gave an access token in " + took(ms));
    else
        add(out, ConfigFinding::Error, what + " gave no access token after " + took(ms) + ": " + fault);
}

void checkProbe(ConfigFindings& out) {
    const std::string what =
        std::string("internet probe ") + config.probeHost + ":" + std::to_string(config.probePort);
    const long long start = monotonicMillis();
    const int reachable = checkInternet();
    const long long ms = monotonicMillis() - start;
    if (reachable)
        add(out, ConfigFinding::Ok, what + " connected in " + took(ms));
    else
        add(out, ConfigFinding::Error,
            what + " could not connect within " + took(ms) + "; the controller would hold the door open");
}

}  // namespace

std::string hostPortOf(const char* url) {
    curlu_ptr u(curl_url());
    if (!u || curl_url_set(u.get(), CURLUPART_URL, url, 0) != CURLUE_OK) return url;
    char* host = nullptr;
    char* port = nullptr;
    std::string result = url;
    if (curl_url_get(u.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(u.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK)
        result = std::string(host) + ":" + port;
    // Both strings are allocated by libcurl and must be freed by it. They start as null, which
    // curl_free accepts, so a failed lookup needs no separate path.
    curl_free(host);
    curl_free(port);
    return result;
}

namespace configcheck {

// The address file comes first because it settles the base address for the registry request. A
// failed question does not stop the later ones, so one run reports on every peer.
void addPeerFindings(ConfigFindings& out) {
    checkAddressFile(out);
    checkRegistry(out);
    checkLink(out);
    checkToken(out);
    checkProbe(out);
}

}  // namespace configcheck
