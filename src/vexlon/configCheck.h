// The configuration check: what `vexlon --check` reports, and the findings
// the controller prints at start.
#pragma once
#include <string>
#include <vector>

#include "function/config.h"

// Where the findings are for: the check reports everything; the start leaves
// out what start-up reports on its own (cleartext addresses, the link
// address, the service-account document, the GPIO lines it is about to claim).
enum class FindingScope { Check, Start };

// Findings about what the settings name: the CA bundle, the service-account
// document, the caller-ID port, the Bluetooth address, hosts still on the
// sample's cid.invalid and, for the check, cleartext addresses, a link address
// that is no IPv4 address and the GPIO chip with its lines. For the check,
// what passes is added as an Ok finding.
void addOfflineFindings(const DeviceConfig& cfg, ConfigFindings& findings, FindingScope scope);

// The settings file the check reads and the directory its relative paths
// are taken from (empty: the working directory).
struct CheckTarget {
    std::string path;
    std::string directory;
};

// Which file the check reads: the one given, if any; else config.ini in the
// working directory, unless that is missing, empty (the mount point the unit
// leaves outside its own namespace) or the packaged file itself while the
// packaged file exists: then the packaged file, with relative paths taken
// from the service's working directory, as the service reads it.
CheckTarget chooseCheckTarget(const char* given, const char* packaged = kPackagedConfig,
                              const char* serviceDirectory = kServiceDirectory);

// Reads the settings file (given, or as chooseCheckTarget picks it) and
// checks it, then (unless offline) asks each peer once; prints the file's
// name first, then one line per finding on standard output. Returns 0 when
// nothing is an error, 1 otherwise.
int runConfigCheck(bool offline, const char* given = nullptr);

// The host and port of a URL (the scheme's port when none is written), as
// "host:port"; the text as it stands when it is no URL.
std::string hostPortOf(const char* url);

// True when the file at path may be read by the service (the user the
// packaged service runs as when this runs as root, else this process).
bool readableByService(const char* path, std::string& why);
