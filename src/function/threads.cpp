// The one place a thread of the controller is created.
#include "function/threads.h"

#include <cerrno>

#include "function/console.h"

int startThread(pthread_t& thread, void* (*body)(void*), void* arg, const char* what, int priority) {
    const int rc = pthread_create(&thread, nullptr, body, arg);
    if (rc != 0) {
        errno = rc;
        perrorAt(priority, what);
    }
    return rc;
}

int startDetachedThread(void* (*body)(void*), void* arg, const char* what, int priority) {
    pthread_t t;
    const int rc = startThread(t, body, arg, what, priority);
    if (rc == 0) pthread_detach(t);
    return rc;
}
