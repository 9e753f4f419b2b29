#include "function/runState.h"

#include <curl/curl.h>
#include <libxml/parser.h>
#include <openssl/crypto.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "function/console.h"
#include "function/status.h"

const char* const kVersion = "2026.05.29.17";

std::atomic<int> stop_flag{0};
std::atomic<int> iUpdate{0};
std::atomic<long long> chkSchTime{0};
unsigned char bInterNet = 1;

static_assert(std::atomic<int>::is_always_lock_free, "stop_flag is set from a signal handler");

void sig_handler(int) { stop_flag.store(1); }

long long monotonicMillis() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

void installStopHandlers() {
    struct sigaction sa {};
    sa.sa_handler = sig_handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // an interrupted system call is not restarted
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        if (sigaction(sig, &sa, nullptr) == -1) {
            const int err = errno;
            perrorAt(LOG_ERR, "sigaction");
            statusStartFailed(std::string("the stop signal handler for ") + strsignal(sig) + " cannot be installed (" +
                              strerror(err) + "); the system refuses sigaction: see journalctl -u vexlon");
            exit(1);
        }
    }
}

void initLibraries() {
    // The libraries' process-wide state lives until the process ends: a door
    // thread may still be making a request while main returns, so OpenSSL
    // must not tear itself down at exit.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
    curl_global_init(CURL_GLOBAL_ALL);
    xmlInitParser();
    // A write to a peer that has gone must never end the process.
    signal(SIGPIPE, SIG_IGN);
}

void endProcess(int code) {
    fflush(nullptr);
#if defined(__SANITIZE_ADDRESS__)
    __lsan_do_leak_check();
#endif
    _exit(code);
}
