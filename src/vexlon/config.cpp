#include "vexlon/config.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "function/console.h"
#include "function/textTools.h"

DeviceConfig config;

namespace {

enum class Kind { Int, Text, Flag, Port, Delay };

// The probe's port when its setting is not one; the shortest poll half-cycle.
constexpr int kDefaultProbePort = 80;
constexpr int kShortestCallDelay = 1000;

struct Setting {
    const char* section;
    const char* key;
    Kind kind;
    size_t offset;
    size_t capacity;  // text fields only
};

#define INT_SETTING(sec, key, field) {sec, key, Kind::Int, offsetof(DeviceConfig, field), 0}
#define TEXT_SETTING(sec, key, field) \
    {sec, key, Kind::Text, offsetof(DeviceConfig, field), sizeof(DeviceConfig::field)}

const Setting kSettings[] = {
    INT_SETTING("SCHEDULECHECKTIME", "sec", scheduleCheckTime),
    INT_SETTING("INTERNETCHECKTIME", "sec", internetCheckTime),
    INT_SETTING("DOOROPENTIME", "sec", doorOpenTime),
    TEXT_SETTING("TEL", "tel", tel),
    {"SYSTEM", "debug", Kind::Flag, offsetof(DeviceConfig, debug), 0},
    {"CALLDELAY", "callDelay", Kind::Delay, offsetof(DeviceConfig, callDelay), 0},
    INT_SETTING("CONNECTRETRYTIME", "sec", connectRetryTime),
    INT_SETTING("SENDCLOSEDOOR", "value", sendCloseDoor),
    TEXT_SETTING("TESTBLUE", "mac", mac),
    TEXT_SETTING("SERVER", "url", serverUrl),
    TEXT_SETTING("SERVER", "addressFile", addressFile),
    TEXT_SETTING("SERVER", "form", form),
    TEXT_SETTING("SERVER", "ip", serverIp),
    INT_SETTING("SERVER", "port", serverPort),
    TEXT_SETTING("HTTP", "ca", httpCa),
    INT_SETTING("HTTP", "timeout", httpTimeout),
    TEXT_SETTING("PUSH", "account", pushAccount),
    TEXT_SETTING("PUSH", "tokenUrl", tokenUrl),
    TEXT_SETTING("PUSH", "fcmUrl", fcmUrl),
    TEXT_SETTING("NETWORK", "probeHost", probeHost),
    {"NETWORK", "probePort", Kind::Port, offsetof(DeviceConfig, probePort), 0},
    TEXT_SETTING("NETWORK", "publicIpUrl", publicIpUrl),
    TEXT_SETTING("GPIO", "chip", gpioChip),
    TEXT_SETTING("CID", "usbPort", usbPort),
    TEXT_SETTING("CID", "bluetoothPort", bluetoothPort),
    INT_SETTING("OUTBOX", "max", outboxMax),
};

// The value's leading decimal number with an optional sign; 0 when there is
// none. Values beyond the 32-bit range saturate at the nearest bound.
int toInt(const char* v) {
    bool negative = false;
    if (*v == '+' || *v == '-') negative = (*v++ == '-');
    long long n = 0;
    for (; *v >= '0' && *v <= '9'; ++v) {
        n = n * 10 + (*v - '0');
        if (n > (long long)INT_MAX + 1) n = (long long)INT_MAX + 1;  // keep it bounded
    }
    if (negative) n = -n;
    if (n > INT_MAX) return INT_MAX;
    if (n < INT_MIN) return INT_MIN;
    return static_cast<int>(n);
}

// A TCP port: the whole value is a decimal number from 1 to 65535; else 0.
int toPort(const char* v) {
    long n = 0;
    if (*v == '\0') return 0;
    for (; *v; ++v) {
        if (*v < '0' || *v > '9') return 0;
        n = n * 10 + (*v - '0');
        if (n > 65535) return 0;
    }
    return static_cast<int>(n);
}

void apply(DeviceConfig& cfg, const char* section, const char* key, const char* value) {
    for (const Setting& s : kSettings) {
        if (strcmp(s.section, section) != 0 || strcmp(s.key, key) != 0) continue;
        char* field = reinterpret_cast<char*>(&cfg) + s.offset;
        switch (s.kind) {
            case Kind::Int: *reinterpret_cast<int*>(field) = toInt(value); break;
            case Kind::Flag:
                *reinterpret_cast<int*>(field) =
                    (strcmp(value, "true") == 0 || strcmp(value, "1") == 0) ? 1 : 0;
                break;
            case Kind::Text: copyCut(field, s.capacity, value); break;
            case Kind::Port: {
                // A probe of port 0 always fails, and fail-open would then hold
                // the door for good: a bad value is told and the usual port used.
                int port = toPort(value);
                if (port == 0) {
                    fprintf(stderr, "[%s] %s=%s is not a port (1-65535): %d is used\n", section, key,
                            value, kDefaultProbePort);
                    port = kDefaultProbePort;
                }
                *reinterpret_cast<int*>(field) = port;
                break;
            }
            case Kind::Delay: {
                // The reader sleeps this long twice a cycle; much less would spin.
                int us = toInt(value);
                if (us < kShortestCallDelay) {
                    fprintf(stderr, "[%s] %s=%s is below %d microseconds: %d is used\n", section,
                            key, value, kShortestCallDelay, kShortestCallDelay);
                    us = kShortestCallDelay;
                }
                *reinterpret_cast<int*>(field) = us;
                break;
            }
        }
        return;
    }
}

void handleLine(DeviceConfig& cfg, char* line, char* section /* 32 bytes */) {
    trim(line);
    if (line[0] == '\0' || line[0] == '#' || line[0] == ';') return;

    if (line[0] == '[') {
        const char* start = line + 1;
        size_t n = strcspn(start, "]");
        if (n == 0) return;  // "[" or "[]": the section stays
        if (n > 31) n = 31;
        memcpy(section, start, n);
        section[n] = '\0';
        return;
    }

    char* eq = strchr(line, '=');
    if (!eq) return;
    size_t keyLen = static_cast<size_t>(eq - line);
    if (keyLen < 1 || keyLen > 31) return;
    char key[32];
    memcpy(key, line, keyLen);
    key[keyLen] = '\0';
    trim(key);

    const char* v = eq + 1;
    while (*v && isspace(static_cast<unsigned char>(*v))) ++v;
    size_t valueLen = 0;
    while (v[valueLen] && !isspace(static_cast<unsigned char>(v[valueLen]))) ++valueLen;
    if (valueLen == 0) return;
    if (valueLen > static_cast<size_t>(kConfigValueMax)) valueLen = kConfigValueMax;
    char value[kConfigValueMax + 1];
    memcpy(value, v, valueLen);
    value[valueLen] = '\0';

    apply(cfg, section, key, value);
}

}  // namespace

void setDefaultConfig(DeviceConfig& cfg) {
    memset(&cfg, 0, sizeof cfg);
    cfg.scheduleCheckTime = 60;
    cfg.internetCheckTime = 20;
    cfg.doorOpenTime = 3;
    copyCut(cfg.tel, sizeof cfg.tel, "00000001001");
    cfg.debug = 0;
    cfg.callDelay = 100000;
    cfg.connectRetryTime = 10;
    cfg.sendCloseDoor = 0;
    copyCut(cfg.mac, sizeof cfg.mac, "FF");

    copyCut(cfg.serverUrl, sizeof cfg.serverUrl, "https://cid.invalid/CID/");
    copyCut(cfg.addressFile, sizeof cfg.addressFile, "https://cid.invalid/CID/serveradd.txt");
    copyCut(cfg.form, sizeof cfg.form, "r7=8514&n6=71354963943");
    copyCut(cfg.serverIp, sizeof cfg.serverIp, "127.0.0.1");
    cfg.serverPort = 7891;
    cfg.httpCa[0] = '\0';
    cfg.httpTimeout = 30;
    copyCut(cfg.pushAccount, sizeof cfg.pushAccount, "service-account.json");
    copyCut(cfg.tokenUrl, sizeof cfg.tokenUrl, "https://oauth2.googleapis.com/token");
    copyCut(cfg.fcmUrl, sizeof cfg.fcmUrl, "https://fcm.googleapis.com");
    copyCut(cfg.probeHost, sizeof cfg.probeHost, "www.google.com");
    cfg.probePort = 80;
    copyCut(cfg.publicIpUrl, sizeof cfg.publicIpUrl, "https://api.ipify.org");
    copyCut(cfg.gpioChip, sizeof cfg.gpioChip, "auto");
    copyCut(cfg.usbPort, sizeof cfg.usbPort, "/dev/ttyUSB0");
    copyCut(cfg.bluetoothPort, sizeof cfg.bluetoothPort, "/dev/rfcomm0");
    cfg.outboxMax = 10000;
}

void loadConfigStream(FILE* in, DeviceConfig& cfg) {
    char section[32] = "";
    char line[128];  // each read takes at most 127 characters
    while (fgets(line, sizeof line, in)) handleLine(cfg, line, section);
}

void loadConfig(const char* path, DeviceConfig& cfg) {
    FILE* in = fopen(path, "r");
    if (!in) {
        perrorAt(LOG_ERR, "파일 열기 실패");
        exit(1);
    }
    loadConfigStream(in, cfg);
    fclose(in);
}
