// Starting the controller's threads: one place creates a thread and reports
// a failure to do so.
#pragma once
#include <pthread.h>
#include <syslog.h>

// Starts body(arg) on a new joinable thread, whose handle goes to thread.
// Returns 0, or the error of the creation after printing "<what>: <reason>"
// on standard error at priority (function/console.h).
int startThread(pthread_t& thread, void* (*body)(void*), void* arg, const char* what = "pthread_create",
                int priority = LOG_WARNING);

// The same for a thread nobody waits for: it is detached at once.
int startDetachedThread(void* (*body)(void*), void* arg, const char* what = "pthread_create",
                        int priority = LOG_WARNING);
