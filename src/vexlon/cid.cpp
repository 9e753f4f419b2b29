#include "vexlon/cid.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "function/console.h"
#include "function/textTools.h"
#include "function/timeText.h"
#include "function/callerSlot.h"
#include "vexlon/childProcess.h"
#include "function/config.h"
#include "function/runState.h"
#include "vexlon/gpio.h"
#include "function/status.h"

int fd = -1;

namespace {

// Bytes taken from the port in one poll: several frames if they came at once.
constexpr size_t kReadBytes = 64;

const char* portPath(bool bluetooth) { return bluetooth ? config.bluetoothPort : config.usbPort; }

int64_t monotonicMicros() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

void runRfcommAndWait(const char* a1, const char* a2, const char* a3) {
    const char* argv[] = {"rfcomm", a1, a2, a3, nullptr};
    pid_t pid = startProgram("rfcomm", argv);
    if (pid > 0) waitProgram(pid);  // a missing tool shows as a failure to open the port
}

void bindBluetooth() {
    runRfcommAndWait("release", "0", nullptr);
    usleep(10000);
    char line[50];
    formatCut(line, sizeof line, "rfcomm bind 0 %s", config.mac);
    printf("%s\n", line);
    runRfcommAndWait("bind", "0", config.mac);
    usleep(1000);
}

// Opens the port non-blocking and sets 19200 baud, 8N1, raw, local.
int openPort(const char* path) {
    int f = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (f < 0) return -1;
    struct termios tio;
    memset(&tio, 0, sizeof tio);
    tcgetattr(f, &tio);
    cfsetispeed(&tio, B19200);
    cfsetospeed(&tio, B19200);
    tio.c_cflag &= ~CSIZE;
    tio.c_cflag |= CS8;
    tio.c_cflag &= ~PARENB;
    tio.c_cflag &= ~CSTOPB;
    tio.c_cflag |= (CLOCAL | CREAD);
    tio.c_lflag &= ~(ICANON | ECHO | ECHOE | ISIG);
    tio.c_oflag &= ~OPOST;
    tcsetattr(f, TCSANOW, &tio);
    return f;
}

// True when the open port has failed for good (adapter unplugged, line hung up).
bool portFailed(long n, int err) {
    if (n < 0) return err != EAGAIN && err != EWOULDBLOCK && err != EINTR;
    struct pollfd p {fd, POLLIN, 0};
    if (poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL))) return true;
    return false;
}

// Set once an open failure has been reported, so that retries stay quiet.
bool openFailureShown = false;

// The failure to open the port, named: without the port the controller takes
// no calls, so the line is of the highest priority in use.
void reportOpenFailure(bool bluetooth) {
    const int err = errno;
    openFailureShown = true;
    perrorAt(LOG_ERR, bluetooth ? "블루투스 포트 열기 실패" : "포트 열기 실패");
    fprintfAt(stderr, LOG_ERR, "caller-ID port not open: %s\n", portPath(bluetooth));
    statusCidPort(nullptr);
    statusError(std::string("caller-ID port ") + portPath(bluetooth) + ": " + strerror(err));
}

void reportOpen(int f, bool bluetooth) {
    if (f >= 0) {
        fd = f;
        openFailureShown = false;
        printf("%s CID port open again: %s\n", getTodayDateTime(), portPath(bluetooth));
        statusCidPort(portPath(bluetooth));
    } else if (!openFailureShown) {
        reportOpenFailure(bluetooth);
    }
}

// Brings a lost port back without holding up the poll cycle. A USB adapter
// is simply opened again, at most once a second. A Bluetooth port is released
// and bound again with rfcomm, which may take seconds: each rfcomm run is
// started here and reaped on a later poll, and the attempts back off.
class PortRecovery {
public:
    // The port is gone (or never opened) as of now.
    void lost(int64_t now) {
        attempt_ = 0;
        nextAt_ = now + (usesBluetooth(config.mac) ? rebindDelayMicros(0) : 0);
    }

    void poll(int64_t now) {
        if (!usesBluetooth(config.mac)) {
            if (now < nextAt_) return;
            nextAt_ = now + 1000000;
            reportOpen(openPort(portPath(false)), false);
            return;
        }
        if (child_ > 0) {
            if (!programEnded(child_)) return;
            child_ = -1;
        }
        switch (step_) {
            case Step::Idle:
                if (now < nextAt_) return;
                start("release", "0", nullptr);
                step_ = Step::Release;
                return;
            case Step::Release:
                start("bind", "0", config.mac);
                step_ = Step::Bind;
                return;
            case Step::Bind: {
                step_ = Step::Idle;
                int f = openPort(portPath(true));
                reportOpen(f, true);
                if (f < 0) nextAt_ = now + rebindDelayMicros(++attempt_);
                return;
            }
        }
    }

    // The reader is ending: an rfcomm run still under way gets a moment to
    // finish so that it is reaped; one that hangs is left to the system.
    void finish() {
        for (int i = 0; i < 100 && child_ > 0; ++i) {
            if (programEnded(child_)) child_ = -1;
            else usleep(10000);
        }
    }

private:
    enum class Step { Idle, Release, Bind };

    void start(const char* a1, const char* a2, const char* a3) {
        const char* argv[] = {"rfcomm", a1, a2, a3, nullptr};
        child_ = startProgram("rfcomm", argv);  // -1: the next step follows at once
    }

    Step step_ = Step::Idle;
    pid_t child_ = -1;
    int attempt_ = 0;
    int64_t nextAt_ = 0;
};

void handOver(const std::vector<CidOutcome>& outcomes) {
    for (const CidOutcome& o : outcomes) {
        if (o.result != 1) continue;  // a rejected frame leaves waiting callers alone
        if (!callerSlotPut(o.number.c_str()))
            fprintf(stderr, "caller %s not taken: %zu calls already waiting\n", o.number.c_str(),
                    callerSlotCount());
    }
}

}  // namespace

bool usesBluetooth(const char* mac) { return strlen(mac) == 17; }

int64_t rebindDelayMicros(int attempt) {
    int64_t d = 1000000;
    for (int i = 0; i < attempt && d < 60000000; ++i) d *= 2;
    return d < 60000000 ? d : 60000000;
}

int initCID() {
    bool bluetooth = usesBluetooth(config.mac);
    if (bluetooth) {
        const char* dt = getTodayDateTime();
        {
            // The banners are the same at every start: debug in the journal.
            LinePriority quiet(LOG_DEBUG);
            printf("%s ===========================BluetoothSerial Start===========================\n", dt);
            printf("%s ===========================================================================\n", dt);
            printf("%s ===============시리얼 열기 + 설정(블루투스테스트용) 실사용금지=============\n", dt);
            printf("%s ===========================sudo rfcomm release 0===========================\n", dt);
            printf("%s ====================%s===================\n", dt, config.mac);
            printf("%s ===========================================================================\n", dt);
            fflush(stdout);
        }
        bindBluetooth();
    } else {
        printfAt(LOG_DEBUG, "%s ===========================initCID===========================\n", getTodayDateTime());
    }

    fd = openPort(portPath(bluetooth));
    if (fd < 0) {
        reportOpenFailure(bluetooth);
        return -1;
    }
    statusCidPort(portPath(bluetooth));
    if (bluetooth)
        printfAt(LOG_DEBUG, "%s ===========================BluetoothSerial End=============================\n",
                 getTodayDateTime());
    else
        printfAt(LOG_DEBUG, "%s ===========================initCID End===========================\n",
                 getTodayDateTime());
    return 0;
}

namespace {

// The reader's side of the port: reads what waits, notices a lost port and
// hands the frames decided to the main loop.
class PortReader {
public:
    explicit PortReader(int64_t quietMicros) : frames_(quietMicros) {
        // A port that failed at start is retried after the first full wait.
        if (fd < 0) recovery_.lost(monotonicMicros() + (usesBluetooth(config.mac) ? 0 : 1000000));
    }

    // One look at the port: what waits is read, or the lack of anything new noted.
    void take() {
        unsigned char bytes[kReadBytes];
        long n = -1;
        if (fd >= 0) {
            n = read(fd, bytes, sizeof bytes);
            int err = errno;
            if (portFailed(n, err)) {
                // The adapter is gone: close it and bring it back.
                const bool bluetooth = usesBluetooth(config.mac);
                fprintfAt(stderr, LOG_ERR, "%s CID port lost: %s\n", getTodayDateTime(), portPath(bluetooth));
                statusCidPort(nullptr);
                statusError(std::string("caller-ID port ") + portPath(bluetooth) + " lost");
                close(fd);
                fd = -1;
                n = -1;
                frames_.reset();
                recovery_.lost(monotonicMicros());
            }
        }
        if (fd < 0) recovery_.poll(monotonicMicros());
        const int64_t now = monotonicMicros();
        handOver(n > 0 ? frames_.feed(bytes, static_cast<size_t>(n), now) : frames_.idle(now));
    }

    // Waits until deadline (monotonic microseconds) or a stop, taking bytes
    // as soon as they arrive, so that a frame is handled once its last byte
    // is in. Bytes that wait for more are settled when their quiet gap ends.
    void waitUntil(int64_t deadline) {
        while (!stop_flag.load()) {
            const int64_t now = monotonicMicros();
            if (now >= deadline) return;
            int64_t until = deadline;
            const int64_t settles = frames_.settlesAt();
            if (settles > 0 && settles < until) until = settles > now ? settles : now;
            const int64_t wait = until - now;
            struct timespec ts {static_cast<time_t>(wait / 1000000), static_cast<long>((wait % 1000000) * 1000)};
            if (fd < 0) {
                nanosleep(&ts, nullptr);
            } else {
                struct pollfd p {fd, POLLIN, 0};
                const int r = ppoll(&p, 1, &ts, nullptr);
                if (r > 0) {
                    take();  // bytes, or a hang-up that take() notices
                    continue;
                }
            }
            if (settles > 0 && monotonicMicros() >= settles) handOver(frames_.idle(monotonicMicros()));
        }
    }

    void finish() { recovery_.finish(); }

private:
    CidAssembler frames_;
    PortRecovery recovery_;
};

}  // namespace

void* threadOnCall(void*) {
    // A frame's bytes come within milliseconds of each other; what has waited
    // a whole poll cycle with nothing joining it is settled.
    const int64_t half = config.callDelay;
    PortReader port(2 * half);
    // The lamp keeps a fixed cadence: lit for the first half of each cycle.
    int64_t cycle = monotonicMicros();
    while (!stop_flag.load()) {
        // The lamp pulses only while a port is open: a missing adapter shows
        // as a dark lamp.
        const bool lit = fd >= 0;
        if (lit) lineSet(cid_check, 1);
        port.take();
        port.waitUntil(cycle + half);
        if (lit) lineSet(cid_check, 0);
        port.waitUntil(cycle + 2 * half);
        cycle += 2 * half;
        // A cycle held up by a busy machine starts afresh rather than racing to catch up.
        const int64_t now = monotonicMicros();
        if (now - cycle > half) cycle = now;
    }
    port.finish();
    return nullptr;
}
