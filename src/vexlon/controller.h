// The controller's start-up, main loop, exit actions and shutdown.
#pragma once
#include "function/runState.h"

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

// Start-up, loop and shutdown: the whole life of the process.
int runController(const char* settingsFile = "config.ini");
