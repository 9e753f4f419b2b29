// The configuration check's offline findings: what the settings name (the CA
// bundle, the service-account document, the caller-ID port, the Bluetooth
// address, hosts still on the sample's), the addresses the check alone tells
// (cleartext ones, a link address that is no IPv4 address), the GPIO chip
// and its lines, and whether the service may read a file.
#include "vexlon/configCheck.h"

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "function/httpOptions.h"
#include "pushService/serviceAccount.h"
#include "vexlon/cid.h"
#include "vexlon/configCheckInternal.h"
#include "vexlon/gpio.h"

using configcheck::add;

namespace {

// The user the packaged service runs as.
constexpr char kServiceUser[] = "vexlon";
// The host of the sample config.ini, which never resolves.
constexpr char kSampleHost[] = "cid.invalid";

std::string setting(const char* name, const char* value) { return std::string(name) + "=" + value; }

// The host part of a URL, or the value itself when it has no scheme.
std::string hostOf(const char* value) {
    const char* p = std::strstr(value, "://");
    p = p ? p + 3 : value;
    // Whichever of @ and / comes first decides: an @ after the first slash belongs to the path and
    // must not move the start of the host.
    const char* at = std::strpbrk(p, "@/");
    if (at && *at == '@') p = at + 1;
    return std::string(p, std::strcspn(p, ":/?#"));
}

// The second character is read only when the first is a digit, so a string that ends early is not
// read past its terminator. The casts are needed because isxdigit is undefined for negative char
// values.
bool isHexPair(const char* p) { return std::isxdigit(static_cast<unsigned char>(p[0])) && std::isxdigit(static_cast<unsigned char>(p[1])); }

// Six two-digit hexadecimal numbers joined by colons.
bool isBluetoothAddress(const char* mac) {
    // The length is tested first, since the loop below reads up to index 3 * 5 + 1 = 16 without
    // looking for the end of the string.
    if (std::strlen(mac) != 17) return false;
    for (int i = 0; i < 6; ++i) {
        if (!isHexPair(mac + 3 * i)) return false;
        // Colons are expected at 2, 5, 8, 11 and 14; the sixth pair has none after it.
        if (i < 5 && mac[3 * i + 2] != ':') return false;
    }
    return true;
}

// A value that looks like an attempt at an address rather than the sample's "FF".
bool meantAsAddress(const char* mac) { return std::strchr(mac, ':') || std::strchr(mac, '-') || std::strlen(mac) >= 12; }

// An unreadable bundle is an error in both scopes, while the good news is told only by the full
// check.
void checkCa(const DeviceConfig& cfg, ConfigFindings& out, FindingScope scope) {
    // An empty setting names no file, so there is nothing to test and no finding.
    if (cfg.httpCa[0] == '\0') return;
    std::string why;
    const std::string name = setting("[HTTP] ca", cfg.httpCa);
    if (!readableByService(cfg.httpCa, why))
        add(out, ConfigFinding::Error, name + ": " + why + "; every HTTPS request will fail");
    else if (scope == FindingScope::Check)
        add(out, ConfigFinding::Ok, name + " is readable");
}

// Adds exactly one finding. The tests run from the gravest to the mildest: a fault in the
// document, a file the service user cannot read, then a mode that lets others read it.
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
    // The mask keeps the permission, set-id and sticky bits and drops the file type, so the text
    // shows what chmod would take.
    const unsigned mode = stat(cfg.pushAccount, &st) == 0 ? static_cast<unsigned>(st.st_mode & 07777) : 0;
    char text[32];
    snprintf(text, sizeof text, "mode %04o", mode);
    // The two bits together are 0044. Mode 0640 leaves 0040 and gets the warning; mode 0600 leaves
    // 0 and is reported as usable.
    if (mode & (S_IRGRP | S_IROTH))
        add(out, ConfigFinding::Warning,
            name + ": readable by group or others (" + text + "); keep it private (chmod 600)");
    else
        add(out, ConfigFinding::Ok, name + ": a usable service-account document, " + text);
}

// Tests only the port that the mac setting selects, so a missing USB adapter goes unmentioned when
// Bluetooth is in use, and the other way round. The first failing test ends it.
void checkCallerIdPort(const DeviceConfig& cfg, ConfigFindings& out, FindingScope scope) {
    const bool bluetooth = usesBluetooth(cfg.mac);
    const char* path = bluetooth ? cfg.bluetoothPort : cfg.usbPort;
    const std::string name = setting(bluetooth ? "[CID] bluetoothPort" : "[CID] usbPort", path);
    struct stat st;
    // A missing Bluetooth port is only a warning, because the device does not exist until rfcomm
    // has bound the address; a missing USB port is an error, as nothing here will create it.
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
    // stat follows symbolic links, so a link to a device passes by the type of its target, while a
    // regular file or a directory is refused here.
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

// The length picks the case. With 17 characters the value is judged as an address; with another
// length it is an error if it looks like a mistyped address, and otherwise a deliberate "no
// Bluetooth".
void checkBluetoothAddress(const DeviceConfig& cfg, ConfigFindings& out, FindingScope scope) {
    const std::string name = setting("[TESTBLUE] mac", cfg.mac);
    const size_t n = std::strlen(cfg.mac);
    // "AA-BB-CC-DD-EE-FF" also has 17 characters, so it lands here and fails on its dashes rather
    // than falling back to the USB message.
    if (n == 17) {
        if (!isBluetoothAddress(cfg.mac))
            add(out, ConfigFinding::Error,
                name + " is not six two-digit hexadecimal numbers joined by colons; rfcomm cannot bind it");
        else if (scope == FindingScope::Check)
            add(out, ConfigFinding::Ok, name + ": the Bluetooth caller-ID port is used");
        return;
    }
    // "AA:BB:CC:DD:EE:F" has 16 characters but contains colons, so it is reported as an error;
    // "FF" has neither separator nor length and counts as a choice of the USB port.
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

// Gives one warning for each setting still on the sample's host. The table only points into cfg
// and mixes URLs with bare hosts, which hostOf handles alike.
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
        // Host names ignore case, so "CID.Invalid" has to match too; kSampleHost must therefore
        // stay in lower case.
        for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (host == kSampleHost)
            add(out, ConfigFinding::Warning,
                setting(h.name, h.value) + " is still on the sample's host " + kSampleHost + ", which never answers");
    }
}

// Silent when each address is https; otherwise every offending setting gets its own error.
void checkCleartext(const DeviceConfig& cfg, ConfigFindings& out) {
    for (const HttpsSetting& u : httpsSettings(cfg))
        if (!isHttpsUrl(u.value))
            add(out, ConfigFinding::Error,
                setting(u.name, u.value) + " is not an https:// address; nothing is sent to it");
}

// "27, 2, 3, 14, 15 and 4"
std::string offsetList(const std::vector<unsigned>& offsets) {
    // The first item is tested before the last one, so a single offset gets no "and". For 27, 2
    // and 4 the pieces are "27", ", 2" and " and 4"; an empty list gives an empty string.
    std::string lines;
    for (size_t i = 0; i < offsets.size(); ++i)
        lines += (i == 0 ? "" : i + 1 == offsets.size() ? " and " : ", ") + std::to_string(offsets[i]);
    return lines;
}

void checkLinkAddress(const DeviceConfig& cfg, ConfigFindings& out) {
    struct in_addr a;
    // inet_pton returns 1 only for a complete dotted IPv4 address; a host name or an IPv6 address
    // returns 0 and is reported.
    if (inet_pton(AF_INET, cfg.serverIp, &a) != 1)
        add(out, ConfigFinding::Error,
            setting("[SERVER] ip", cfg.serverIp) + " is not a dotted IPv4 address; the server link cannot connect");
}

// Reads the survey from worst to best: a fault of the chip itself, then busy lines, then whether
// the lines are held or free. Each stage ends the function when it has something to tell, except
// that all busy lines are listed.
void checkGpio(ConfigFindings& out) {
    const GpioSurvey s = surveyGpio();
    const std::string chip = "GPIO chip " + s.chip + " (" + s.reason + ")";
    if (!s.fault.empty()) {
        add(out, ConfigFinding::Error, chip + " " + s.fault);
        return;
    }
    for (const std::string& busy : s.busy) add(out, ConfigFinding::Error, chip + ": line " + busy);
    // Once a line is busy, the summary below is skipped, since it would call the lines held or
    // free beside the errors.
    if (!s.busy.empty()) return;
    // Only the sizes are compared, so this relies on held being drawn from offsets. With six
    // offsets, six held lines mean a running controller, two give the warning, and none means all
    // are free.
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

}  // namespace

// Sets why only when it returns false. The caller's own rights answer the question unless the
// caller is root and the service user exists; then the answer is worked out from the owner, group
// and mode of the file.
bool readableByService(const char* path, std::string& why) {
    struct stat st;
    if (stat(path, &st) != 0) {
        why = std::strerror(errno);
        return false;
    }
    // Root passes access() for reading whatever the mode says, so asking it directly would hide a
    // file that the service cannot open.
    const struct passwd* user = geteuid() == 0 ? getpwnam(kServiceUser) : nullptr;
    if (!user) {
        // Not root, or no service user here: this process stands for the service.
        if (access(path, R_OK) == 0) return true;
        why = std::string("not readable: ") + std::strerror(errno);
        return false;
    }
    bool allowed;
    // The owner bits alone decide for the owner, as in the kernel: a file owned by the service
    // user with mode 0044 is not readable to it.
    if (st.st_uid == user->pw_uid) {
        allowed = st.st_mode & S_IRUSR;
    } else {
        gid_t groups[64];
        int count = 64;
        // getgrouplist returns -1 when the user has more groups than fit; the count then drops to
        // 0 and the file is judged by the bits for others.
        if (getgrouplist(user->pw_name, user->pw_gid, groups, &count) < 0) count = 0;
        bool member = false;
        for (int i = 0; i < count; ++i) member = member || groups[i] == st.st_gid;
        // A group member is judged by the group bits only. Mode 0640 leaves 0040 for a member,
        // which allows reading, and 0 for anyone else, which does not.
        allowed = member ? (st.st_mode & S_IRGRP) : (st.st_mode & S_IROTH);
    }
    if (allowed) return true;
    char text[96];
    snprintf(text, sizeof text, "not readable by user %s (mode %04o)", kServiceUser,
             static_cast<unsigned>(st.st_mode & 07777));
    why = text;
    return false;
}

// The findings appear in the order of these calls. Outside the full check only the sample hosts,
// the CA bundle, the Bluetooth address and the caller-ID port are looked at, and their ok lines
// are left out.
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
