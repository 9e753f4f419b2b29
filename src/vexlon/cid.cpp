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
#include "vexlon/callerSlot.h"
#include "vexlon/childProcess.h"
#include "vexlon/config.h"
#include "vexlon/controller.h"
#include "vexlon/gpio.h"
#include "vexlon/status.h"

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

void sleepMicros(long us) {
    if (us <= 0) return;
    struct timespec ts {us / 1000000, (us % 1000000) * 1000};
    while (nanosleep(&ts, &ts) < 0 && errno == EINTR && !stop_flag.load()) {
    }
}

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
        printf("%s ===========================BluetoothSerial Start===========================\n", dt);
        printf("%s ===========================================================================\n", dt);
        printf("%s ===============시리얼 열기 + 설정(블루투스테스트용) 실사용금지=============\n", dt);
        printf("%s ===========================sudo rfcomm release 0===========================\n", dt);
        printf("%s ====================%s===================\n", dt, config.mac);
        printf("%s ===========================================================================\n", dt);
        bindBluetooth();
    } else {
        printf("%s ===========================initCID===========================\n", getTodayDateTime());
    }

    fd = openPort(portPath(bluetooth));
    if (fd < 0) {
        reportOpenFailure(bluetooth);
        return -1;
    }
    statusCidPort(portPath(bluetooth));
    if (bluetooth)
        printf("%s ===========================BluetoothSerial End=============================\n",
               getTodayDateTime());
    else
        printf("%s ===========================initCID End===========================\n", getTodayDateTime());
    return 0;
}

void* threadOnCall(void*) {
    // A frame's bytes come within milliseconds of each other; what has waited
    // a whole poll cycle with nothing joining it is settled.
    CidAssembler frames(2 * static_cast<int64_t>(config.callDelay));
    PortRecovery recovery;
    // A port that failed at start is retried after the first full wait.
    if (fd < 0) recovery.lost(monotonicMicros() + (usesBluetooth(config.mac) ? 0 : 1000000));
    while (!stop_flag.load()) {
        // The lamp pulses only while a port is open: a missing adapter shows
        // as a dark lamp.
        const bool lit = fd >= 0;
        if (lit) lineSet(cid_check, 1);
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
                frames.reset();
                recovery.lost(monotonicMicros());
            }
        }
        if (fd < 0) recovery.poll(monotonicMicros());
        const int64_t now = monotonicMicros();
        handOver(n > 0 ? frames.feed(bytes, static_cast<size_t>(n), now) : frames.idle(now));
        sleepMicros(config.callDelay);
        if (lit) lineSet(cid_check, 0);
        sleepMicros(config.callDelay);
    }
    recovery.finish();
    return nullptr;
}
