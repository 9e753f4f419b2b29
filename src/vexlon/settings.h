// The settings table: every section and key config.ini may hold, the kind
// of value each takes and the field it is stored in, with the built-in
// defaults and the readers of the values' kinds. The reader of the file is
// vexlon/configReader.h.
#pragma once
#include <cstddef>

#include "function/config.h"

namespace settings {

enum class Kind {
    Int,       // whole number, stored as read
    Interval,  // seconds between two actions: a word gives the default, 0 or less 1 s
    Text,
    Flag,      // "true" or "1"
    Port,      // the probe's port: 1-65535, otherwise 80
    Delay,     // the caller-ID poll's half-cycle: at least 1000 microseconds
    LinkPort,  // the link server's port: stored as read, told when it is not one
    Switch,    // 1 turns it on; stored as read
};

// The probe's port when its setting is not one; the shortest poll half-cycle;
// the shortest interval between two checks or two link attempts.
constexpr int kDefaultProbePort = 80;
constexpr int kShortestCallDelay = 1000;
constexpr int kShortestInterval = 1;

struct Setting {
    const char* section;
    const char* key;
    Kind kind;
    size_t offset;
    size_t capacity;  // text fields only
    int fallback;     // intervals: the built-in default
};

#define INT_SETTING(sec, key, field) {sec, key, Kind::Int, offsetof(DeviceConfig, field), 0, 0}
#define INTERVAL_SETTING(sec, key, field, def) \
    {sec, key, Kind::Interval, offsetof(DeviceConfig, field), 0, def}
#define TEXT_SETTING(sec, key, field) \
    {sec, key, Kind::Text, offsetof(DeviceConfig, field), sizeof(DeviceConfig::field), 0}

constexpr int kDefaultScheduleCheck = 60;
constexpr int kDefaultInternetCheck = 20;
constexpr int kDefaultConnectRetry = 10;

// Every section and key the controller knows.
inline constexpr Setting kSettings[] = {
    INTERVAL_SETTING("SCHEDULECHECKTIME", "sec", scheduleCheckTime, kDefaultScheduleCheck),
    INTERVAL_SETTING("INTERNETCHECKTIME", "sec", internetCheckTime, kDefaultInternetCheck),
    INT_SETTING("DOOROPENTIME", "sec", doorOpenTime),
    TEXT_SETTING("TEL", "tel", tel),
    {"SYSTEM", "debug", Kind::Flag, offsetof(DeviceConfig, debug), 0, 0},
    {"CALLDELAY", "callDelay", Kind::Delay, offsetof(DeviceConfig, callDelay), 0, 0},
    INTERVAL_SETTING("CONNECTRETRYTIME", "sec", connectRetryTime, kDefaultConnectRetry),
    {"SENDCLOSEDOOR", "value", Kind::Switch, offsetof(DeviceConfig, sendCloseDoor), 0, 0},
    TEXT_SETTING("TESTBLUE", "mac", mac),
    TEXT_SETTING("SERVER", "url", serverUrl),
    TEXT_SETTING("SERVER", "addressFile", addressFile),
    TEXT_SETTING("SERVER", "form", form),
    TEXT_SETTING("SERVER", "ip", serverIp),
    {"SERVER", "port", Kind::LinkPort, offsetof(DeviceConfig, serverPort), 0, 0},
    TEXT_SETTING("HTTP", "ca", httpCa),
    INT_SETTING("HTTP", "timeout", httpTimeout),
    TEXT_SETTING("PUSH", "account", pushAccount),
    TEXT_SETTING("PUSH", "tokenUrl", tokenUrl),
    TEXT_SETTING("PUSH", "fcmUrl", fcmUrl),
    TEXT_SETTING("NETWORK", "probeHost", probeHost),
    {"NETWORK", "probePort", Kind::Port, offsetof(DeviceConfig, probePort), 0, 0},
    TEXT_SETTING("NETWORK", "publicIpUrl", publicIpUrl),
    TEXT_SETTING("GPIO", "chip", gpioChip),
    TEXT_SETTING("CID", "usbPort", usbPort),
    TEXT_SETTING("CID", "bluetoothPort", bluetoothPort),
    INT_SETTING("OUTBOX", "max", outboxMax),
};
inline constexpr size_t kSettingCount = sizeof kSettings / sizeof kSettings[0];

#undef INT_SETTING
#undef INTERVAL_SETTING
#undef TEXT_SETTING

// True when some setting is in section.
bool sectionKnown(const char* section);

// The value's leading decimal number with an optional sign, as the reader
// takes it. Values beyond the 32-bit range saturate at the nearest bound.
struct IntRead {
    int value = 0;
    bool number = false;     // digits follow the sign
    bool saturated = false;  // beyond the 32-bit range
    const char* end = nullptr;  // first character not taken
};

IntRead readInt(const char* v);

// A TCP port: the whole value is a decimal number from 1 to 65535; else 0.
int toPort(const char* v);

// A value that begins with a quote.
inline bool quoted(const char* v) { return *v == '"' || *v == '\''; }

}  // namespace settings

// The built-in defaults of every setting.
void setDefaultConfig(DeviceConfig& cfg);
