// Process-wide run state of the controller: the version, the stop and exit
// requests, the monotonic clock, the stop signals and the libraries' set-up.
// Every layer may read it; it depends on nothing of the controller's.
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

// Process-wide set-up of OpenSSL, libcurl and libxml2, never torn down, and
// SIGPIPE ignored: once, before any request.
void initLibraries();

// Ends the process with status once output is flushed. Threads that were
// detached (a blink, a poke's schedule check) may still be running, so
// the libraries' exit-time clean-up must not run under their feet.
[[noreturn]] void endProcess(int status);
