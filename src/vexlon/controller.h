// Process-wide run state of the controller.
#pragma once
#include <atomic>
#include <ctime>

extern const char* const kVersion;  // "2026.05.29.17"

extern std::atomic<int> stop_flag;      // 1 once a stop is requested, never cleared
extern std::atomic<int> iUpdate;        // exit action asked for by the server
// Start of the current schedule interval, in milliseconds of monotonicMillis().
extern std::atomic<long long> chkSchTime;
extern unsigned char bInterNet;         // online state as last acted on (main thread only)

void sig_handler(int);
// Installs sig_handler for SIGINT, SIGTERM and SIGHUP (no flags, so an
// interrupted system call is not restarted); exits with status 1 on failure.
void installStopHandlers();

// Milliseconds of the monotonic clock, which calendar steps do not move:
// every interval and time-out of the controller is measured on it.
long long monotonicMillis();

// The internet timer's action on one probe result (1 reachable, 0 not).
void applyInternetResult(int reachable);

// Exit statuses of a stop that is meant to last: the service manager restarts
// the controller after any other end (a crash, a failed start-up, the end of
// the update program) but not after these.
constexpr int kExitSwitchStop = 10;  // the stop switch ended the run
constexpr int kExitServerStop = 11;  // the server's update command named no action
// The server's reboot command under the service manager (VEXLON_SERVICE=1):
// the unit reboots the board on this status.
constexpr int kExitReboot = 12;

// True when VEXLON_SERVICE is "1": the service unit sets it, and then does the
// reboot itself instead of the controller running "sudo reboot".
bool rebootByServiceManager();

// The time the update program is given by the service manager, in microseconds.
constexpr long long kUpdateMicros = 150LL * 1000 * 1000;

// Carries out the exit action for code; returns the exit status
// (only returns for code 2 when ./update cannot be started).
int runExitAction(int code);

// Process-wide set-up of OpenSSL, libcurl and libxml2, never torn down, and
// SIGPIPE ignored: once, before any request.
void initLibraries();

// Start-up, loop and shutdown: the whole life of the process.
int runController();

// Ends the process with status once output is flushed. Threads that were
// detached (a blink, a poke's schedule check) may still be running, so
// the libraries' exit-time clean-up must not run under their feet.
[[noreturn]] void endProcess(int status);
