#include "vexlon/configCheck.h"
#include "vexlon/configReader.h"
#include "vexlon/settings.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "function/httpOptions.h"
#include "function/netProbe.h"
#include "function/textTools.h"
#include "pushService/accessToken.h"
#include "pushService/push.h"
#include "pushService/serviceAccount.h"
#include "serverDB/registry.h"
#include "serverDB/seam.h"
#include "serverDB/transport.h"
#include "vexlon/cid.h"
#include "function/runState.h"
#include "vexlon/gpio.h"

namespace {

// The user the packaged service runs as.
constexpr char kServiceUser[] = "vexlon";
// The host of the sample config.ini, which never resolves.
constexpr char kSampleHost[] = "cid.invalid";
// How long the check waits for the link server to accept.
constexpr int kLinkConnectMillis = 5000;

void add(ConfigFindings& out, ConfigFinding::Level level, std::string text) {
    out.push_back({level, 0, std::move(text)});
}

std::string setting(const char* name, const char* value) { return std::string(name) + "=" + value; }

// The host part of a URL, or the value itself when it has no scheme.
std::string hostOf(const char* value) {
    const char* p = std::strstr(value, "://");
    p = p ? p + 3 : value;
    const char* at = std::strpbrk(p, "@/");
    if (at && *at == '@') p = at + 1;
    return std::string(p, std::strcspn(p, ":/?#"));
}

bool isHexPair(const char* p) { return std::isxdigit(static_cast<unsigned char>(p[0])) && std::isxdigit(static_cast<unsigned char>(p[1])); }

// Six two-digit hexadecimal numbers joined by colons.
bool isBluetoothAddress(const char* mac) {
    if (std::strlen(mac) != 17) return false;
    for (int i = 0; i < 6; ++i) {
        if (!isHexPair(mac + 3 * i)) return false;
        if (i < 5 && mac[3 * i + 2] != ':') return false;
    }
    return true;
}

// A value that looks like an attempt at an address rather than the sample's "FF".
bool meantAsAddress(const char* mac) { return std::strchr(mac, ':') || std::strchr(mac, '-') || std::strlen(mac) >= 12; }

void checkCa(const DeviceConfig& cfg, ConfigFindings& out, FindingScope scope) {
    if (cfg.httpCa[0] == '\0') return;
    std::string why;
    const std::string name = setting("[HTTP] ca", cfg.httpCa);
    if (!readableByService(cfg.httpCa, why))
        add(out, ConfigFinding::Error, name + ": " + why + "; every HTTPS request will fail");
    else if (scope == FindingScope::Check)
        add(out, ConfigFinding::Ok, name + " is readable");
}

void checkAccount(const DeviceConfig& cfg, ConfigFindings& out) {
    const std::string name = setting("[PUSH] account", cfg.pushAccount);
    const std::string fault = pushAccountFault(cfg.pushAccount);
    if (!fault.empty()) {
        add(out, ConfigFinding::Error, name + ": " + fault + "; no push can be sent");
        return;
    }
    std::string why;
    if (!readableByService(cfg.pushAccount, why)) {
        add(out, ConfigFinding::Error, name + ": " + why + "; no push can be sent");
        return;
    }
    struct stat st;
    const unsigned mode = stat(cfg.pushAccount, &st) == 0 ? static_cast<unsigned>(st.st_mode & 07777) : 0;
    char text[32];
    snprintf(text, sizeof text, "mode %04o", mode);
    if (mode & (S_IRGRP | S_IROTH))
        add(out, ConfigFinding::Warning,
            name + ": readable by group or others (" + text + "); keep it private (chmod 600)");
    else
        add(out, ConfigFinding::Ok, name + ": a usable service-account document, " + text);
}

void checkCallerIdPort(const DeviceConfig& cfg, ConfigFindings& out, FindingScope scope) {
    const bool bluetooth = usesBluetooth(cfg.mac);
    const char* path = bluetooth ? cfg.bluetoothPort : cfg.usbPort;
    const std::string name = setting(bluetooth ? "[CID] bluetoothPort" : "[CID] usbPort", path);
    struct stat st;
    if (stat(path, &st) != 0) {
        const std::string err = std::strerror(errno);
        if (bluetooth)
            add(out, ConfigFinding::Warning,
                name + ": " + err + "; it appears once rfcomm binds " + cfg.mac + " at start");
        else
            add(out, ConfigFinding::Error,
                name + ": " + err + "; no caller ID is read until the adapter is plugged in");
        return;
    }
    if (!S_ISCHR(st.st_mode)) {
        add(out, ConfigFinding::Error, name + " is not a serial device; no caller ID can be read from it");
        return;
    }
    std::string why;
    if (!readableByService(path, why)) {
        add(out, ConfigFinding::Error, name + ": " + why + "; no caller ID is read");
        return;
    }
    if (scope == FindingScope::Check) add(out, ConfigFinding::Ok, name + " is a serial device the service can read");
}

void checkBluetoothAddress(const DeviceConfig& cfg, ConfigFindings& out, FindingScope scope) {
    const std::string name = setting("[TESTBLUE] mac", cfg.mac);
    const size_t n = std::strlen(cfg.mac);
    if (n == 17) {
        if (!isBluetoothAddress(cfg.mac))
            add(out, ConfigFinding::Error,
                name + " is not six two-digit hexadecimal numbers joined by colons; rfcomm cannot bind it");
        else if (scope == FindingScope::Check)
            add(out, ConfigFinding::Ok, name + ": the Bluetooth caller-ID port is used");
        return;
    }
    if (meantAsAddress(cfg.mac)) {
        char text[200];
        snprintf(text, sizeof text,
                 " has %zu characters; a Bluetooth address has 17, so the USB port %s is used instead", n,
                 cfg.usbPort);
        add(out, ConfigFinding::Error, name + text);
    } else if (scope == FindingScope::Check) {
        add(out, ConfigFinding::Ok, name + ": no Bluetooth address, the USB caller-ID port is used");
    }
}

void checkSampleHosts(const DeviceConfig& cfg, ConfigFindings& out) {
    const struct {
        const char* name;
        const char* value;
    } hosts[] = {
        {"[SERVER] url", cfg.serverUrl},         {"[SERVER] addressFile", cfg.addressFile},
        {"[SERVER] ip", cfg.serverIp},           {"[PUSH] tokenUrl", cfg.tokenUrl},
        {"[PUSH] fcmUrl", cfg.fcmUrl},           {"[NETWORK] probeHost", cfg.probeHost},
        {"[NETWORK] publicIpUrl", cfg.publicIpUrl},
    };
    for (const auto& h : hosts) {
        std::string host = hostOf(h.value);
        for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (host == kSampleHost)
            add(out, ConfigFinding::Warning,
                setting(h.name, h.value) + " is still on the sample's host " + kSampleHost + ", which never answers");
    }
}

void checkCleartext(const DeviceConfig& cfg, ConfigFindings& out) {
    const struct {
        const char* name;
        const char* value;
    } urls[] = {
        {"[SERVER] url", cfg.serverUrl},
        {"[SERVER] addressFile", cfg.addressFile},
        {"[PUSH] tokenUrl", cfg.tokenUrl},
        {"[PUSH] fcmUrl", cfg.fcmUrl},
    };
    for (const auto& u : urls)
        if (!isHttpsUrl(u.value))
            add(out, ConfigFinding::Error,
                setting(u.name, u.value) + " is not an https:// address; nothing is sent to it");
}

// "27, 2, 3, 14, 15 and 4"
std::string offsetList(const std::vector<unsigned>& offsets) {
    std::string lines;
    for (size_t i = 0; i < offsets.size(); ++i)
        lines += (i == 0 ? "" : i + 1 == offsets.size() ? " and " : ", ") + std::to_string(offsets[i]);
    return lines;
}

void checkLinkAddress(const DeviceConfig& cfg, ConfigFindings& out) {
    struct in_addr a;
    if (inet_pton(AF_INET, cfg.serverIp, &a) != 1)
        add(out, ConfigFinding::Error,
            setting("[SERVER] ip", cfg.serverIp) + " is not a dotted IPv4 address; the server link cannot connect");
}

void checkGpio(ConfigFindings& out) {
    const GpioSurvey s = surveyGpio();
    const std::string chip = "GPIO chip " + s.chip + " (" + s.reason + ")";
    if (!s.fault.empty()) {
        add(out, ConfigFinding::Error, chip + " " + s.fault);
        return;
    }
    for (const std::string& busy : s.busy) add(out, ConfigFinding::Error, chip + ": line " + busy);
    if (!s.busy.empty()) return;
    if (s.held.size() == s.offsets.size()) {
        add(out, ConfigFinding::Ok, chip + ": lines " + offsetList(s.held) + " are held by the controller that runs");
    } else if (!s.held.empty()) {
        add(out, ConfigFinding::Warning, chip + ": lines " + offsetList(s.held) +
                                             " are held under the controller's labels, the others are free: "
                                             "is a controller starting or stopping?");
    } else {
        add(out, ConfigFinding::Ok, chip + ": lines " + offsetList(s.offsets) + " are free");
    }
}

long long millisSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

std::string took(long long ms) { return std::to_string(ms) + " ms"; }

// One request the way the controller makes it (a pooled handle with every
// common option): a GET, or a form POST when body is given.
struct Transfer {
    CURLcode res = CURLE_FAILED_INIT;
    long status = 0;
    std::string reply;
    long long ms = 0;
};

Transfer transfer(const char* url, const char* body) {
    Transfer t;
    ResponseBuffer reply{static_cast<char*>(std::malloc(1)), 0};
    if (!reply.bytes) return t;
    reply.bytes[0] = '\0';
    const auto start = std::chrono::steady_clock::now();
    {
        HttpHandle handle = takeHttpHandle();
        if (handle) {
            curl_easy_setopt(handle.get(), CURLOPT_URL, url);
            if (body) {
                curl_easy_setopt(handle.get(), CURLOPT_POST, 1L);
                curl_easy_setopt(handle.get(), CURLOPT_POSTFIELDS, body);
            }
            curl_easy_setopt(handle.get(), CURLOPT_WRITEFUNCTION, WriteMemoryCallback);
            curl_easy_setopt(handle.get(), CURLOPT_WRITEDATA, &reply);
            t.res = curl_easy_perform(handle.get());
            curl_easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &t.status);
        }
    }
    t.ms = millisSince(start);
    t.reply.assign(reply.bytes, reply.length);
    std::free(reply.bytes);
    return t;
}

// "what URL at host:port" and how it went: false (after an error line) when
// the transfer failed or the reply is an error page.
bool transferWent(const Transfer& t, const std::string& what, ConfigFindings& out) {
    if (t.res != CURLE_OK) {
        add(out, ConfigFinding::Error, what + " failed after " + took(t.ms) + ": " + curl_easy_strerror(t.res));
        return false;
    }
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
    add(out, ConfigFinding::Ok, what + " answered in " + took(t.ms) + ": the base address is " + serverAddress);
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
    std::unique_ptr<xmlDoc, void (*)(xmlDocPtr)> doc(parseEnvelope(t.reply.c_str()), xmlFreeDoc);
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
                                    g_result.fid);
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
    const auto start = std::chrono::steady_clock::now();
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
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
    close(s);
    const long long ms = millisSince(start);
    if (err != 0)
        add(out, ConfigFinding::Error, what + " refused or unreachable after " + took(ms) + ": " + std::strerror(err));
    else
        add(out, ConfigFinding::Ok, what + " accepted a connection in " + took(ms));
}

void checkToken(ConfigFindings& out) {
    const std::string what = std::string("token endpoint ") + config.tokenUrl + " at " + hostPortOf(config.tokenUrl);
    const auto start = std::chrono::steady_clock::now();
    const std::string fault = tryAccessToken();
    const long long ms = millisSince(start);
    if (fault.empty())
        add(out, ConfigFinding::Ok, what + " gave an access token in " + took(ms));
    else
        add(out, ConfigFinding::Error, what + " gave no access token after " + took(ms) + ": " + fault);
}

void checkProbe(ConfigFindings& out) {
    const std::string what =
        std::string("internet probe ") + config.probeHost + ":" + std::to_string(config.probePort);
    const auto start = std::chrono::steady_clock::now();
    const int reachable = checkInternet();
    const long long ms = millisSince(start);
    if (reachable)
        add(out, ConfigFinding::Ok, what + " connected in " + took(ms));
    else
        add(out, ConfigFinding::Error,
            what + " could not connect within " + took(ms) + "; the controller would hold the door open");
}

}  // namespace

std::string hostPortOf(const char* url) {
    std::unique_ptr<CURLU, void (*)(CURLU*)> u(curl_url(), curl_url_cleanup);
    if (!u || curl_url_set(u.get(), CURLUPART_URL, url, 0) != CURLUE_OK) return url;
    char* host = nullptr;
    char* port = nullptr;
    std::string result = url;
    if (curl_url_get(u.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(u.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK)
        result = std::string(host) + ":" + port;
    curl_free(host);
    curl_free(port);
    return result;
}

bool readableByService(const char* path, std::string& why) {
    struct stat st;
    if (stat(path, &st) != 0) {
        why = std::strerror(errno);
        return false;
    }
    const struct passwd* user = geteuid() == 0 ? getpwnam(kServiceUser) : nullptr;
    if (!user) {
        // Not root, or no service user here: this process stands for the service.
        if (access(path, R_OK) == 0) return true;
        why = std::string("not readable: ") + std::strerror(errno);
        return false;
    }
    bool allowed;
    if (st.st_uid == user->pw_uid) {
        allowed = st.st_mode & S_IRUSR;
    } else {
        gid_t groups[64];
        int count = 64;
        if (getgrouplist(user->pw_name, user->pw_gid, groups, &count) < 0) count = 0;
        bool member = false;
        for (int i = 0; i < count; ++i) member = member || groups[i] == st.st_gid;
        allowed = member ? (st.st_mode & S_IRGRP) : (st.st_mode & S_IROTH);
    }
    if (allowed) return true;
    char text[96];
    snprintf(text, sizeof text, "not readable by user %s (mode %04o)", kServiceUser,
             static_cast<unsigned>(st.st_mode & 07777));
    why = text;
    return false;
}

void addOfflineFindings(const DeviceConfig& cfg, ConfigFindings& findings, FindingScope scope) {
    if (scope == FindingScope::Check) {
        checkCleartext(cfg, findings);
        checkLinkAddress(cfg, findings);
    }
    checkSampleHosts(cfg, findings);
    checkCa(cfg, findings, scope);
    if (scope == FindingScope::Check) checkAccount(cfg, findings);
    checkBluetoothAddress(cfg, findings, scope);
    checkCallerIdPort(cfg, findings, scope);
    if (scope == FindingScope::Check) checkGpio(findings);
}

int runConfigCheck(bool offline) {
    ConfigFindings findings;
    setDefaultConfig(config);
    FILE* in = fopen("config.ini", "r");
    if (!in) {
        printf("error: config.ini cannot be opened: %s\n", std::strerror(errno));
        return 1;
    }
    loadConfigStream(in, config, &findings);
    fclose(in);
    if (findings.empty()) add(findings, ConfigFinding::Ok, "config.ini: every section, key and value is known");
    addOfflineFindings(config, findings, FindingScope::Check);
    if (!offline) {
        initLibraries();
        checkAddressFile(findings);
        checkRegistry(findings);
        checkLink(findings);
        checkToken(findings);
        checkProbe(findings);
    }
    int errors = 0, warnings = 0;
    for (const ConfigFinding& f : findings) {
        printf("%s\n", findingText(f).c_str());
        errors += f.level == ConfigFinding::Error;
        warnings += f.level == ConfigFinding::Warning;
    }
    if (errors)
        printf("error: %d error%s, %d warning%s\n", errors, errors == 1 ? "" : "s", warnings, warnings == 1 ? "" : "s");
    else
        printf("ok: no error, %d warning%s%s\n", warnings, warnings == 1 ? "" : "s",
               offline ? " (no peer asked)" : "");
    return errors ? 1 : 0;
}
