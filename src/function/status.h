// The controller's live status: one small record of what the site needs to
// know right now, kept as status.json and told to the service manager.
//
// The file is status.json in $RUNTIME_DIRECTORY (its first entry) when that
// is set, else in the working directory. It is written whole, through a
// temporary file in the same directory and a rename, so a reader never sees
// half a file; a link at either name is replaced, never followed. It is
// written on each change and every 30 s without one, so that its "updated"
// time tells a reader whether the controller is still alive. On each change
// the same goes to the service manager as one STATUS= line.
//
// The setters may be called from any thread at any time; each only updates
// the record under a lock and wakes the writing thread. Before statusStart
// (and in the unit tests) the record is kept but nothing is written.
#pragma once
#include <cstddef>
#include <ctime>
#include <string>

// The state the file shows.
struct StatusState {
    bool doorOpen = false;
    std::string doorReason = "start";
    int server = -1;          // -1 unknown (nothing asked yet), 0 failing, 1 ok
    time_t serverOkAt = 0;    // last answered request, 0 for none yet
    bool linkUp = false;
    bool internetOk = true;   // as the fail-open action last acted on
    std::string cidPort;      // the open caller-ID port, empty for none
    size_t outbox = 0;        // records waiting
    int callsToday = 0;
    int callsDay = 0;         // local date (YYYYMMDD) callsToday counts
    std::string lastError;    // empty for none
    time_t lastErrorAt = 0;
    std::string startFailed;  // why start-up gave up, empty while it has not
    bool operator==(const StatusState&) const = default;
};

// ---- the setters
void statusDoor(bool open, const std::string& reason);
// The door reason for an event that leaves a closed door closed (a barred
// caller); a door that is open keeps its reason.
void statusDoorStaysClosed(const std::string& reason);
void statusServer(bool ok);
void statusLink(bool up);
void statusInternet(bool ok);
void statusCidPort(const char* path);  // null: no port open
void statusOutbox(size_t waiting);
void statusCall();                     // one more caller today
void statusError(const std::string& text);
// Start-up gives up: prints "start failed: <what>" as one error line on
// standard error (priority 3 in the journal), then writes the status file
// with it as the last error and sends it as the service manager's status
// line, both at once, before the process ends. Works before statusStart too.
void statusStartFailed(const std::string& what);

// The status file's name, and the directory it is written in: the first of
// the service manager's runtime directories (RUNTIME_DIRECTORY, a
// colon-separated list), else the working directory ".".
constexpr char kStatusFileName[] = "status.json";
std::string statusDirectory();

// Picks the directory, writes the first file and starts the writing thread.
// Called once by the controller at start-up.
void statusStart();
// Writes the last state and ends the writing thread (the shutdown).
void statusStop();

// A copy of the record as it stands.
StatusState statusNow();

// ---- the pieces, for the tests
// The file's text for state s, written at updated by process pid.
std::string statusJson(const StatusState& s, time_t updated, long pid);
// The short line for the service manager (without "STATUS=").
std::string statusLine(const StatusState& s);
// t as local ISO 8601 with its offset: "2026-05-29T17:03:09+09:00".
std::string isoTime(time_t t);
// text as a JSON string literal (quotes, backslashes and control
// characters, C1 included, escaped; each byte that is not part of
// well-formed UTF-8 as U+FFFD).
std::string jsonString(const std::string& text);
// Writes text as name inside the directory dirFd: a temporary file beside it,
// then a rename. 0 when done, else the errno of the step that failed.
int writeFileWhole(int dirFd, const char* name, const std::string& text);
// The local date of t as YYYYMMDD.
int localDay(time_t t);
