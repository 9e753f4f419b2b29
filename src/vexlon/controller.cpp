#include "vexlon/controller.h"

#include <curl/curl.h>
#include <libxml/parser.h>
#include <openssl/crypto.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "function/httpOptions.h"
#include "function/netProbe.h"
#include "pushService/push.h"
#include "pushService/pushWorker.h"
#include "serverDB/outbox.h"
#include "serverDB/registry.h"
#include "serverDB/reports.h"
#include "serverDB/schedule.h"
#include "serverDB/scheduleRunner.h"
#include "serverDB/screening.h"
#include "serverDB/transport.h"
#include "vexlon/callerSlot.h"
#include "vexlon/childProcess.h"
#include "vexlon/cid.h"
#include "vexlon/config.h"
#include "vexlon/gpio.h"
#include "vexlon/link.h"
#include "vexlon/linkInternal.h"
#include "vexlon/sdnotify.h"

const char* const kVersion = "2026.05.29.17";

std::atomic<int> stop_flag{0};
std::atomic<int> iUpdate{0};
std::atomic<time_t> chkSchTime{0};
unsigned char bInterNet = 1;

static_assert(std::atomic<int>::is_always_lock_free, "stop_flag is set from a signal handler");

void sig_handler(int) { stop_flag.store(1); }

void applyInternetResult(int reachable) {
    if (reachable) {
        printf("Internet OK\n");
        if (bInterNet != 1) {
            bInterNet = 1;
            lineSet(relay_line1, 0);
            lineSet(relay_line2, 0);
            lineSet(ledBlackList, 0);
        }
    } else {
        printf("Internet Fail!. Door Open\n");
        bInterNet = 0;
        lineSet(relay_line1, 1);
        lineSet(relay_line2, 1);
        lineSet(ledBlackList, 1);
    }
}

int runExitAction(int code) {
    fflush(nullptr);
    if (code == 1) {
        runShellCommand("sudo reboot");  // its result is not looked at
        return 0;
    }
    if (code == 2) {
        const char* argv[] = {"./update", nullptr};
        execProgram("./update", argv);
        perror("execvp 실행 실패");
        return 1;
    }
    return code == 0 ? 0 : kExitServerStop;
}

void endProcess(int code) {
    fflush(nullptr);
#if defined(__SANITIZE_ADDRESS__)
    __lsan_do_leak_check();
#endif
    _exit(code);
}

namespace {

void sleepMillis(long ms) { usleep(static_cast<useconds_t>(ms * 1000)); }

// The shutdown's "End" entry may take this long at most, so that the process
// ends within a few seconds of a stop whatever the server does.
constexpr long kEndEntryMillis = 2500;
// Pushes still waiting at the stop get this long, beside the shutdown's
// first steps, before they are given up.
constexpr long kPushDrainMillis = 1000;

// Set when the stop came from the switch, read by the main loop or by a
// transfer under way: the exit status then tells the service manager so.
std::atomic<bool> switchStop{false};

// Lets a transfer under way see the stop switch, which the main loop cannot
// read while its pass waits for that transfer. The line is read at most every
// 200 ms, by one requesting thread at a time. Only a press counts, a 1 after
// the line was seen at another value: a switch that is already held at start
// leaves the start-up requests alone and stops the loop on its first pass.
bool switchStopsTransfers() {
    static std::atomic<long long> lastRead{0};
    static std::atomic<bool> seenReleased{false};
    const long long now = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now().time_since_epoch())
                              .count();
    long long last = lastRead.load();
    if (now - last < 200 || !lastRead.compare_exchange_strong(last, now)) return false;
    if (!switch_line) return false;
    if (gpiod_line_get_value(switch_line) != 1) {
        seenReleased.store(true);
        return false;
    }
    if (!seenReleased.load()) return false;
    switchStop.store(true);
    stop_flag.store(1);
    return true;
}

bool startJoinable(pthread_t& t, void* (*body)(void*)) {
    int rc = pthread_create(&t, nullptr, body, nullptr);
    if (rc != 0) {
        errno = rc;
        perror("pthread_create");
        return false;
    }
    return true;
}

}  // namespace

int runController() {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    printf("Starting...%s\n", kVersion);

    // The libraries' process-wide state lives until the process ends: a door
    // thread may still be making a request while main returns, so OpenSSL
    // must not tear itself down at exit.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
    curl_global_init(CURL_GLOBAL_ALL);
    xmlInitParser();
    // A write to a peer that has gone must never end the process.
    signal(SIGPIPE, SIG_IGN);

    // The deployment's hosts are settings, so the file is read before the
    // server address is settled; the console output keeps its order.
    setDefaultConfig(config);
    loadConfig("config.ini", config);
    refuseCleartextSettings();
    checkPushAccount();
    initServerAddress();

    printf("scheduleCheckTime: %d\n", config.scheduleCheckTime);
    printf("internetCheckTime: %d\n", config.internetCheckTime);
    printf("doorOpenTime: %d\n", config.doorOpenTime);
    printf("tel: %s\n", config.tel);
    printf("system: %s\n", config.debug ? "true" : "false");
    printf("Call Delay: %d\n", config.callDelay);
    printf("ConnectRetryTime Delay: %d\n", config.connectRetryTime);
    // Records left undelivered by an earlier run wait here; from now on every
    // log entry and call record that fails is kept.
    outboxStart();

    initCID();
    sleep(1);
    getLocalIP();
    sleep(1);
    getPublicIP();
    sleep(1);
    getNoti();

    if (initGPIO() == 1) return 1;
    setHttpStopCheck(switchStopsTransfers);
    gpiodLineSetValue();
    pdateVexlonVersion();
    insertCIDLogToServer("Start");

    struct sigaction sa {};
    sa.sa_handler = sig_handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // an interrupted system call is not restarted
    if (sigaction(SIGINT, &sa, nullptr) == -1) {
        perror("sigaction");
        exit(1);
    }

    pthread_t cidThread;
    if (!startJoinable(cidThread, threadOnCall)) return 1;
    printf("Ctrl-C를 누르면 종료됩니다.\n");

    time_t internetTime = time(nullptr) - 10000;
    chkSchTime.store(internetTime);

    pthread_t supervisor;
    if (!startJoinable(supervisor, connecTry)) {
        stop_flag.store(1);
        pthread_join(cidThread, nullptr);
        return 1;
    }
    printf("Running...\n");
    sdNotifyReady();

    while (stop_flag.load() == 0) {
        sdWatchdogPing();
        int sw = gpiod_line_get_value(switch_line);
        if (sw < 0) perror("Read switch failed");
        if (sw == 1) {
            switchStop.store(true);
            stop_flag.store(1);
            break;
        }
        // The pass's pauses end early for a caller, who is screened at once
        // rather than up to a pass later; idle, the pass keeps its cadence.
        callerSlotWait(10);

        time_t now = time(nullptr);
        if (now - chkSchTime.load() >= config.scheduleCheckTime) {
            chkSchTime.store(now);
            runScheduleCheck();  // after a poke's check that is under way
        }

        now = time(nullptr);
        if (now - internetTime >= config.internetCheckTime) {
            internetTime = now;
            int reachable = checkInternet();
            // A probe that failed while a stop came says nothing about the
            // internet; one that got through still releases a fail-open.
            if (reachable || !stop_flag.load()) applyInternetResult(reachable);
        }

        // One call a pass. The screening, the record and the pushes all read
        // the head of the caller slot; a caller who rang meanwhile waits
        // behind it, so only the number handled here is removed.
        char handled[kCallerNumberSize];
        inTelCopy(handled);
        if (handled[0] != '\0') {
            checkBlack();
            insertCIDINDATAToServer();
            callerSlotDone(handled);
        }
        callerSlotWait(50);

        if (iUpdate.load() != 0) {
            sig_handler(1);
            sleepMillis(10);
        }
    }

    sdNotifyStopping();
    beginPushDrain(kPushDrainMillis);
    closeLinkForShutdown();
    sleepMillis(10);
    runLampOff();
    lineSet(cid_check, 0);
    lineSet(ledBlackList, 0);

    printf(".\n");
    pthread_join(cidThread, nullptr);
    printf("..\n");
    detachLinkThread(tx);
    printf("...\n");
    detachLinkThread(rx);
    printf("....\n");
    pthread_join(supervisor, nullptr);
    printf(".....\n");
    if (fd >= 0) close(fd);
    fd = -1;

    endPushWorker();
    // No replay runs beside the "End" entry; if it fails, it is kept.
    outboxStop();
    {
        // Sent although the stop is under way, within a short limit of its own.
        HttpFinalRequests last(kEndEntryMillis);
        insertCIDLogToServer("End");
    }
    printf("End!\n");
    usleep(1000);
    int code = iUpdate.load();
    // An exit action the server asked for goes first; otherwise a switch stop
    // says so in the status, so that the service manager leaves it stopped.
    if (code == 0 && switchStop.load()) return kExitSwitchStop;
    return runExitAction(code);
}
