/*
 * Starts child programs with posix_spawnp and collects them with waitpid, blocking or polled. A
 * pid from startProgram stays a zombie until one of the two waits reaps it.
 */
#include "vexlon/childProcess.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

pid_t startProgram(const char* file, const char* const argv[]) {
    posix_spawnattr_t attr;
    int rc = posix_spawnattr_init(&attr);
    if (rc != 0) {
        // The posix_spawn calls return the error number, so it is copied into errno for the
        // caller.
        errno = rc;
        return -1;
    }
    sigset_t defaults, mask;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigemptyset(&mask);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &mask);
    // Without these flags the spawn ignores both signal sets.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    rc = posix_spawnp(&pid, file, nullptr, &attr, const_cast<char* const*>(argv), environ);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        errno = rc;
        return -1;
    }
    return pid;
}

int waitProgram(pid_t pid) {
    int status = 0;
    for (;;) {
        if (waitpid(pid, &status, 0) == pid) return status;
        if (errno != EINTR) return -1;
    }
}

bool programEnded(pid_t pid) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    // ECHILD means no such child is left to reap, so a poller stops asking.
    return r == pid || (r < 0 && errno == ECHILD);
}

int runShellCommand(const char* command) {
    const char* argv[] = {"sh", "-c", command, nullptr};
    pid_t pid = startProgram("/bin/sh", argv);
    // This is the raw wait status: on Linux "exit 3" gives 768, not 3.
    return pid < 0 ? -1 : waitProgram(pid);
}

void execProgram(const char* file, const char* const argv[]) {
    signal(SIGPIPE, SIG_DFL);
    execvp(file, const_cast<char* const*>(argv));
    // Saved because signal() may overwrite the error from execvp.
    int err = errno;
    signal(SIGPIPE, SIG_IGN);
    errno = err;
}
