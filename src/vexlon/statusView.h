// `vexlon --status`: the live status file read back for a person.
#pragma once
#include <ctime>
#include <string>

// The status file: status.json in $RUNTIME_DIRECTORY (its first entry) when
// that is set, otherwise in the working directory, or, when the working
// directory has none, in the packaged service's /run/vexlon.
std::string statusFilePath();

// The status text told for a person. current is false when the text is no
// status, is older than kStatusStaleSeconds at now, or names a process that
// alive() says is gone.
struct StatusView {
    std::string text;  // lines, each ending in a line feed
    bool current = false;
};
constexpr long kStatusStaleSeconds = 150;  // the file is rewritten at least once a minute
StatusView describeStatus(const std::string& json, time_t now, bool (*alive)(long pid));

// True when pid is a running process named vexlon.
bool controllerAlive(long pid);

// Seconds since the epoch of an ISO 8601 date and time ("2026-05-29T17:04:05",
// with "Z", "+09:00" or "+0900", or local time without a zone); -1 when the
// text is none.
long long parseIsoTime(const char* text);

// Why text is not a whole status file as the controller writes it (not
// UTF-8, a raw control character, not a JSON object, no "updated" time, no
// "pid", no "door"); empty when it is one.
std::string statusDocumentFault(const std::string& text);

// Prints the status file and returns the exit status: 0 when it is current,
// 1 otherwise. The file is read only when it is a regular file of at most
// 64 KiB (no link, FIFO or device), and nothing of it is printed raw: for a
// person its texts are shown escaped, and with json it is printed as it
// stands only when it is a whole status file.
int runStatusView(bool json);
