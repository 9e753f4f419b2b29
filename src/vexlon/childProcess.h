// Programs the controller starts (rfcomm, the reboot command).
//
// The controller ignores SIGPIPE for itself; an ignored signal stays ignored
// across exec, so every program it starts gets the default handling back and
// an empty signal mask, as if started from a shell.
#pragma once
#include <sys/types.h>

// Starts file (looked up on PATH when it holds no slash) with argv. Returns
// the process id, or -1 with errno set when it could not be started.
pid_t startProgram(const char* file, const char* const argv[]);

// Waits for pid to end (through signals); returns its wait status, or -1.
int waitProgram(pid_t pid);

// True once pid has ended (reaped without waiting); false while it runs.
bool programEnded(pid_t pid);

// Runs command through /bin/sh -c and waits; returns the wait status or -1.
int runShellCommand(const char* command);

// Replaces the process image with file (PATH lookup as execvp), SIGPIPE back
// at its default first. Returns only when that failed, with errno set and the
// controller's own SIGPIPE handling restored.
void execProgram(const char* file, const char* const argv[]);
