/*
 * Turns configuration text into numbers and fills a DeviceConfig with built-in values. readInt
 * takes a leading number and reports where it stopped, while toPort accepts the whole text or
 * nothing. Neither reports failure by exception: the caller looks at IntRead's flags, or at a port
 * of 0.
 */
#include "vexlon/settings.h"

#include <climits>
#include <cstddef>
#include <cstring>

#include "function/textTools.h"
#include "function/config.h"

namespace settings {

bool sectionKnown(const char* section) {
    for (const Setting& s : kSettings)
        if (strcmp(s.section, section) == 0) return true;
    return false;
}

// "12ab" gives 12 with end at 'a'. Empty text or a lone sign gives 0 with number false, which
// tells it from a real "0".
IntRead readInt(const char* v) {
    IntRead r;
    bool negative = false;
    if (*v == '+' || *v == '-') negative = (*v++ == '-');
    long long n = 0;
    for (; *v >= '0' && *v <= '9'; ++v) {
        r.number = true;
        n = n * 10 + (*v - '0');
        // Further digits are still consumed, so end passes the whole number, but n * 10 cannot
        // overflow. One above INT_MAX is enough for the test below to tell 2147483648 from
        // 2147483647.
        if (n > (long long)INT_MAX + 1) n = (long long)INT_MAX + 1;  // keep it bounded
    }
    if (negative) n = -n;
    r.end = v;
    if (n > INT_MAX) {
        r.saturated = true;
        n = INT_MAX;
    } else if (n < INT_MIN) {
        r.saturated = true;
        n = INT_MIN;
    }
    r.value = static_cast<int>(n);
    return r;
}

int toPort(const char* v) {
    long n = 0;
    if (*v == '\0') return 0;
    for (; *v; ++v) {
        if (*v < '0' || *v > '9') return 0;
        n = n * 10 + (*v - '0');
        // Tested after each digit, so n stays small however long the text is.
        if (n > 65535) return 0;
    }
    return static_cast<int>(n);
}

}  // namespace settings

void setDefaultConfig(DeviceConfig& cfg) {
    // Must come first, since it would wipe any field already set.
    memset(&cfg, 0, sizeof cfg);
    cfg.scheduleCheckTime = settings::kDefaultScheduleCheck;
    cfg.internetCheckTime = settings::kDefaultInternetCheck;
    cfg.doorOpenTime = 3;
    copyCut(cfg.tel, sizeof cfg.tel, "00000001001");
    cfg.debug = 0;
    // In microseconds, so a tenth of a second.
    cfg.callDelay = 100000;
    cfg.connectRetryTime = settings::kDefaultConnectRetry;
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
    cfg.probePort = settings::kDefaultProbePort;
    copyCut(cfg.publicIpUrl, sizeof cfg.publicIpUrl, "https://api.ipify.org");
    copyCut(cfg.gpioChip, sizeof cfg.gpioChip, "auto");
    copyCut(cfg.usbPort, sizeof cfg.usbPort, "/dev/ttyUSB0");
    copyCut(cfg.bluetoothPort, sizeof cfg.bluetoothPort, "/dev/rfcomm0");
    cfg.outboxMax = 10000;
}
