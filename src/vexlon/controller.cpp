// The controller's run: start-up, the main loop and the shutdown.
//
// The long-lived threads are started here, each after those it hands work
// to, and ended by shutDown:
//   started                         ended
//   1 status writer (statusStart)   last, after the "End" entry (statusStop)
//   2 outbox sender (outboxStart)   joined after the push worker (outboxStop)
//   3 push worker                   drain begun first, joined after the link
//   4 door timer and report thread  joined after the link is closed (doorStop)
//   5 caller-ID reader              joined after the door's stop
//   6 poke worker                   woken at the link's close, not waited for
//   7 link supervisor               woken at the link's close, joined after
//                                   the caller-ID reader; it starts and reaps
//                                   a receiver and a sender per connection,
//                                   which the shutdown detaches
// The shutdown's order is not the start's reversed: the link and the door go
// first, so that a caller's opening under way ends and the server is told the
// door's last state while the reporting threads still run.
#include "vexlon/controller.h"

#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "function/threads.h"
#include "function/console.h"
#include "function/httpOptions.h"
#include "function/netProbe.h"
#include "pushService/accessToken.h"
#include "pushService/push.h"
#include "pushService/pushWorker.h"
#include "serverDB/outboxSender.h"
#include "serverDB/registry.h"
#include "serverDB/reports.h"
#include "serverDB/schedule.h"
#include "serverDB/scheduleRunner.h"
#include "serverDB/screening.h"
#include "serverDB/transport.h"
#include "function/callerSlot.h"
#include "vexlon/childProcess.h"
#include "vexlon/cid.h"
#include "function/config.h"
#include "vexlon/settings.h"
#include "vexlon/configReader.h"
#include "vexlon/configCheck.h"
#include "vexlon/door.h"
#include "vexlon/gpio.h"
#include "vexlon/link.h"
#include "vexlon/linkInternal.h"
#include "function/sdnotify.h"
#include "function/status.h"

void applyInternetResult(int reachable) {
    // The same verdict again tells the journal nothing new: only a change is
    // filed at its own priority, a repeat at debug (the console text is the same).
    static int lastTold = -1;
    const int now = reachable ? 1 : 0;
    const bool repeat = lastTold == now;
    lastTold = now;
    if (reachable) {
        printfAt(repeat ? LOG_DEBUG : LOG_INFO, "Internet OK\n");
        if (bInterNet != 1) {
            bInterNet = 1;
            doorFailOpen(false);
        }
    } else {
        printfAt(repeat ? LOG_DEBUG : LOG_WARNING, "Internet Fail!. Door Open\n");
        bInterNet = 0;
        doorFailOpen(true);
    }
    statusInternet(reachable != 0);
}

bool rebootByServiceManager() {
    const char* value = getenv("VEXLON_SERVICE");
    return value != nullptr && strcmp(value, "1") == 0;
}

int runExitAction(int code) {
    fflush(nullptr);
    if (code == 1) {
        // The unit reboots the board on this status, from a step of its own
        // with the privileges that the service does not have.
        if (rebootByServiceManager()) return kExitReboot;
        runShellCommand("sudo reboot");  // its result is not looked at
        return 0;
    }
    if (code == 2) {
        // The update program runs in the time the service manager gives a
        // stop (STOPPING=1 went out at the start of the shutdown); it gets
        // kUpdateMicros more from now, whatever the stop itself needs.
        char extend[64];
        snprintf(extend, sizeof extend, "EXTEND_TIMEOUT_USEC=%lld", kUpdateMicros);
        sdNotify(extend);
        const char* argv[] = {"./update", nullptr};
        execProgram("./update", argv);
        perrorAt(LOG_ERR, "execvp 실행 실패");
        return 1;
    }
    return code == 0 ? 0 : kExitServerStop;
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

// A stop asked for during start-up: a signal, or a press of the stop switch
// once its lines are claimed.
bool startUpStopped() { return stop_flag.load() != 0 || switchStopsTransfers(); }

// Start-up's pause of the given length, ended early by a stop; true when it
// ran its full length.
bool startUpPause(long ms) {
    const long long end = monotonicMillis() + ms;
    for (;;) {
        if (startUpStopped()) return false;
        const long long left = end - monotonicMillis();
        if (left <= 0) return true;
        sleepMillis(left < 50 ? left : 50);
    }
}

// A thread start-up cannot do without that did not start (rc, already told
// on stderr): the status file says so.
bool startedOrTold(int rc, const char* what) {
    if (rc == 0) return true;
    statusStartFailed(std::string("the ") + what + " thread cannot be started (" + strerror(rc) +
                      "); the system is short of memory or threads: see systemctl status vexlon");
    return false;
}

bool startJoinable(pthread_t& t, void* (*body)(void*), const char* what) {
    return startedOrTold(startThread(t, body, nullptr, "pthread_create", LOG_ERR), what);
}

}  // namespace

namespace {

// What start-up got as far as, for the shutdown.
struct Started {
    bool startSent = false;  // the "Start" entry was sent or tried
    bool cid = false;        // the caller-ID thread runs
    bool supervisor = false;  // the link supervisor runs
    pthread_t cidThread{};
    pthread_t supervisorThread{};
};

// The shutdown, after the loop or after a stop during start-up: every part
// that start-up got to is ended in the same order.
int shutDown(Started& st) {
    sdNotifyStopping();
    // Pushes still waiting get a short, bounded time beside the rest of the stop.
    beginPushDrain(kPushDrainMillis);
    closeLinkForShutdown();
    sleepMillis(10);
    // A caller's opening under way ends with the stop unless another hold
    // keeps the door open, and the server is told the door's last state;
    // the lamps go out either way.
    doorStop();
    runLampOff();
    lineSet(cid_check, 0);
    lineSet(ledBlackList, 0);

    printf(".\n");
    if (st.cid) pthread_join(st.cidThread, nullptr);
    // Callers who rang and were never handled are named, one line each.
    char left[kCallerNumberSize];
    for (inTelCopy(left); left[0] != '\0'; inTelCopy(left)) {
        printf("caller %s not handled: the controller is stopping\n", left);
        callerSlotDone(left);
    }
    printf("..\n");
    detachLinkThread(tx);
    printf("...\n");
    detachLinkThread(rx);
    printf("....\n");
    if (st.supervisor) pthread_join(st.supervisorThread, nullptr);
    printf(".....\n");
    if (fd >= 0) close(fd);
    fd = -1;

    endPushWorker();
    // No replay runs beside the last requests; if "End" fails, it is kept.
    outboxStop();
    if (st.startSent) {
        // Sent although the stop is under way, within a short limit of its own.
        HttpFinalRequests last(kEndEntryMillis);
        insertCIDLogToServer("End");
    }
    statusStop();
    printf("End!\n");
    usleep(1000);
    int code = iUpdate.load();
    // An exit action the server asked for goes first; otherwise a switch stop
    // says so in the status, so that the service manager leaves it stopped.
    if (code == 0 && switchStop.load()) return kExitSwitchStop;
    return runExitAction(code);
}

}  // namespace

int runController(const char* settingsFile) {
    // A stop is orderly from the first moment: SIGINT, SIGTERM (the service
    // manager) and SIGHUP (a closed terminal) all end the run the same way.
    consoleStart();
    installStopHandlers();
    setvbuf(stdout, nullptr, _IOLBF, 0);
    printf("Starting...%s\n", kVersion);
    settingsFileRead = settingsFileShown(settingsFile);
    settingsFileLabel = settingsFileBase(settingsFile);
    initLibraries();

    // The deployment's hosts are settings, so the file is read before the
    // server address is settled (once the lines are claimed, below). What
    // the settings hold that will not work is told at once, and the
    // controller goes on.
    setDefaultConfig(config);
    ConfigFindings findings;
    loadConfig(settingsFile, config, &findings);
    addOfflineFindings(config, findings, FindingScope::Start);
    printFindings(findings);
    refuseCleartextSettings();
    checkPushAccount();

    {
        // The settings are the same at every start: the journal files them at
        // debug, so that a start that fails again and again is not a flood.
        LinePriority quiet(LOG_DEBUG);
        printf("scheduleCheckTime: %d\n", config.scheduleCheckTime);
        printf("internetCheckTime: %d\n", config.internetCheckTime);
        printf("doorOpenTime: %d\n", config.doorOpenTime);
        printf("tel: %s\n", config.tel);
        printf("system: %s\n", config.debug ? "true" : "false");
        printf("Call Delay: %d\n", config.callDelay);
        printf("ConnectRetryTime Delay: %d\n", config.connectRetryTime);
        fflush(stdout);
    }
    statusStart();
    // Records left undelivered by an earlier run wait here; from now on every
    // log entry and call record that fails is kept.
    outboxStart();
    startPushWorker();

    // The lines are claimed before the start-up requests (the address file
    // first), so that the stop switch is obeyed while they wait on the network.
    if (initGPIO() == 1) return 1;
    setHttpStopCheck(switchStopsTransfers);

    Started st;
    initServerAddress();
    if (startUpStopped()) return shutDown(st);
    initCID();
    if (!startUpPause(1000)) return shutDown(st);
    getLocalIP();
    if (!startUpPause(1000)) return shutDown(st);
    getPublicIP();
    if (!startUpPause(1000)) return shutDown(st);
    getNoti();
    if (startUpStopped() || !gpiodLineSetValue(startUpStopped)) return shutDown(st);
    pdateVexlonVersion();
    if (startUpStopped()) return shutDown(st);
    st.startSent = true;
    insertCIDLogToServer("Start");
    if (!startedOrTold(doorStart(), "door timer")) {
        stop_flag.store(1);
        shutDown(st);
        return 1;
    }

    if (!startJoinable(st.cidThread, threadOnCall, "caller-ID")) {
        stop_flag.store(1);
        shutDown(st);
        return 1;
    }
    st.cid = true;
    printfAt(LOG_DEBUG, "Ctrl-C를 누르면 종료됩니다.\n");

    // Both intervals run on the monotonic clock, so a step of the calendar
    // clock (network time arriving on a board without a real-time clock)
    // neither holds the checks back nor makes them all due at once.
    long long internetTime = monotonicMillis() - 10000LL * 1000;
    chkSchTime.store(internetTime);

    // One thread answers every poke until the stop, so a flood of pokes
    // never adds threads.
    startScheduleWorker();
    if (!startJoinable(st.supervisorThread, connecTry, "server link")) {
        stop_flag.store(1);
        shutDown(st);
        return 1;
    }
    st.supervisor = true;
    printf("Running...\n");
    sdNotifyReady();

    while (stop_flag.load() == 0) {
        sdWatchdogPing();
        int sw = gpiod_line_get_value(switch_line);
        if (sw < 0) {
            const int err = errno;
            perrorAt(LOG_ERR, "Read switch failed");
            statusError(std::string("Read switch failed: ") + strerror(err));
        }
        if (sw == 1) {
            switchStop.store(true);
            stop_flag.store(1);
            break;
        }
        // The pass's pauses end early for a caller, who is screened at once
        // rather than up to a pass later; idle, the pass keeps its cadence.
        callerSlotWait(10);

        long long now = monotonicMillis();
        if (now - chkSchTime.load() >= 1000LL * config.scheduleCheckTime) {
            chkSchTime.store(now);
            runScheduleCheck();  // after a poke's check that is under way
        }

        now = monotonicMillis();
        if (now - internetTime >= 1000LL * config.internetCheckTime) {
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
            statusCall();
            // A screening cut short by a stop decided nothing: no call record
            // claims it, and the caller is named instead.
            if (checkBlack() || stop_flag.load() == 0)
                insertCIDINDATAToServer();
            else
                printf("caller %s not screened: the controller is stopping\n", handled);
            callerSlotDone(handled);
        }
        callerSlotWait(50);

        if (iUpdate.load() != 0) {
            sig_handler(1);
            sleepMillis(10);
        }
    }
    return shutDown(st);
}
