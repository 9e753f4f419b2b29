// The controller's settings as the program reads them, and the findings told
// about them. The table of keys and the defaults are vexlon/settings.h; the
// reader of config.ini is vexlon/configReader.h.
#pragma once
#include <cstdio>
#include <string>
#include <vector>

// One settings value is one word of at most 63 characters.
constexpr int kConfigValueMax = 63;
// The longest line that can hold a setting; a longer one is ignored whole.
constexpr int kConfigLineMax = 127;

struct DeviceConfig {
    int scheduleCheckTime;   // [SCHEDULECHECKTIME] sec, seconds
    int internetCheckTime;   // [INTERNETCHECKTIME] sec, seconds
    int doorOpenTime;        // [DOOROPENTIME] sec, seconds
    char tel[14];            // [TEL] tel, own line number
    int debug;               // [SYSTEM] debug
    int callDelay;           // [CALLDELAY] callDelay, microseconds
    int connectRetryTime;    // [CONNECTRETRYTIME] sec, seconds
    int sendCloseDoor;       // [SENDCLOSEDOOR] value
    char mac[19];            // [TESTBLUE] mac

    // Deployment hosts and paths.
    char serverUrl[64];      // [SERVER] url: default base address of the web service
    char addressFile[64];    // [SERVER] addressFile: URL of the address file
    char form[64];           // [SERVER] form: fixed prefix of every request body
    char serverIp[64];       // [SERVER] ip: TCP link server
    int serverPort;          // [SERVER] port
    char httpCa[64];         // [HTTP] ca: extra CA bundle, empty for none
    int httpTimeout;         // [HTTP] timeout: whole-transfer limit in seconds, 0 none
    char pushAccount[64];    // [PUSH] account: service-account document path
    char tokenUrl[64];       // [PUSH] tokenUrl
    char fcmUrl[64];         // [PUSH] fcmUrl
    char probeHost[64];      // [NETWORK] probeHost
    int probePort;           // [NETWORK] probePort
    char publicIpUrl[64];    // [NETWORK] publicIpUrl
    char gpioChip[64];       // [GPIO] chip
    char usbPort[64];        // [CID] usbPort
    char bluetoothPort[64];  // [CID] bluetoothPort
    int outboxMax;           // [OUTBOX] max: most undelivered records kept
};

extern DeviceConfig config;

// Where the installed package keeps the settings, and the service's working
// directory, where the unit mounts them as config.ini.
constexpr char kPackagedConfig[] = "/etc/vexlon/config.ini";
constexpr char kServiceDirectory[] = "/var/lib/vexlon";

// path as a person finds it: absolute (from the working directory when it is
// relative), with "(mounted from /etc/vexlon/config.ini)" when it is that
// file under another name, as the unit mounts it.
std::string settingsFileShown(const char* path, const char* packaged = kPackagedConfig);
// The last part of path, which the findings call the file by.
std::string settingsFileBase(const char* path);
// The settings file the controller read, as settingsFileShown gives it: the
// messages of a failed start name it.
extern std::string settingsFileRead;

// Something about the settings a person should know: a name the reader does
// not know, a value it reads otherwise than written, a file that is missing;
// or, for the configuration check, a check that passed (Ok).
struct ConfigFinding {
    enum Level { Ok, Warning, Error } level;
    int line;          // line of config.ini, 0 when it concerns no one line
    std::string text;
};
using ConfigFindings = std::vector<ConfigFinding>;

// The name the findings give the settings file: the last part of its path,
// "config.ini" unless another file is read.
extern std::string settingsFileLabel;
// "warning: config.ini line 3: ...", "error: ..." or "ok: ..." (no line end).
std::string findingText(const ConfigFinding& finding);
// Writes each finding as one line on standard error.
void printFindings(const ConfigFindings& findings);

// The known name nearest to name by edit distance (letters compared without
// case, a swap of two neighbours counting as one edit); null when none is given.
const char* nearestName(const char* name, const char* const* known, size_t count);
// Edit distance of a and b as nearestName counts it.
size_t editDistance(const char* a, const char* b);
