#include "vexlon/cid.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "function/textTools.h"
#include "function/timeText.h"
#include "vexlon/config.h"
#include "vexlon/controller.h"
#include "vexlon/gpio.h"

extern char** environ;

int fd = -1;

namespace {

// The caller number slot. The reader thread is the only writer of a number;
// the main loop only empties it. A sequence count around each store lets a
// reader copy a number that was never half-written.
constexpr size_t kSlot = 14;
std::atomic<char> inTel[kSlot];
std::atomic<unsigned> inTelSeq{0};

const char* portPath(bool bluetooth) { return bluetooth ? config.bluetoothPort : config.usbPort; }

void runRfcomm(const char* a1, const char* a2, const char* a3) {
    const char* argv[] = {"rfcomm", a1, a2, a3, nullptr};
    pid_t pid;
    if (posix_spawnp(&pid, "rfcomm", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0)
        return;  // a missing tool shows as a failure to open the port
    int st;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
}

void bindBluetooth() {
    runRfcomm("release", "0", nullptr);
    usleep(10000);
    char line[50];
    formatCut(line, sizeof line, "rfcomm bind 0 %s", config.mac);
    printf("%s\n", line);
    runRfcomm("bind", "0", config.mac);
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

// Reopens a lost port at most once a second; tells once when it is back.
void recoverPort(time_t& lastTry) {
    time_t now = time(nullptr);
    if (now - lastTry < 1 && now >= lastTry) return;
    lastTry = now;
    bool bluetooth = usesBluetooth(config.mac);
    if (bluetooth) {
        runRfcomm("release", "0", nullptr);
        runRfcomm("bind", "0", config.mac);
    }
    int f = openPort(portPath(bluetooth));
    if (f >= 0) {
        fd = f;
        openFailureShown = false;
        printf("%s CID port open again: %s\n", getTodayDateTime(), portPath(bluetooth));
    } else if (!openFailureShown) {
        openFailureShown = true;
        perror(bluetooth ? "블루투스 포트 열기 실패" : "포트 열기 실패");
    }
}

void sleepMicros(long us) {
    if (us <= 0) return;
    struct timespec ts {us / 1000000, (us % 1000000) * 1000};
    while (nanosleep(&ts, &ts) < 0 && errno == EINTR && !stop_flag.load()) {
    }
}

}  // namespace

void inTelStore(const char* number) {
    // Odd while a store is under way; the acquiring step keeps the stores below after it.
    unsigned s = inTelSeq.fetch_add(1, std::memory_order_acq_rel);
    size_t n = strnlen(number, kSlot - 1);
    // Everything after the first character first, so that a non-zero first
    // byte always means a whole number.
    for (size_t i = 1; i < kSlot; ++i)
        inTel[i].store(i < n ? number[i] : '\0', std::memory_order_relaxed);
    inTel[0].store(n ? number[0] : '\0', std::memory_order_release);
    inTelSeq.store(s + 2, std::memory_order_release);
}

void inTelClear() { inTel[0].store('\0', std::memory_order_release); }

bool inTelEmpty() { return inTel[0].load(std::memory_order_acquire) == '\0'; }

void inTelCopy(char* out) {
    for (;;) {
        unsigned s1 = inTelSeq.load(std::memory_order_acquire);
        if (s1 & 1) continue;
        // Acquiring loads keep the second look at the count after them.
        for (size_t i = 0; i < kSlot; ++i) out[i] = inTel[i].load(std::memory_order_acquire);
        if (inTelSeq.load(std::memory_order_relaxed) == s1) break;
    }
    out[kSlot - 1] = '\0';
    if (out[0] == '\0') memset(out, 0, kSlot);  // an emptied slot reads as the empty text
}

bool usesBluetooth(const char* mac) { return strlen(mac) == 17; }

int parseCidFrame(const unsigned char* frame, long n, char* number) {
    if (n <= 12) return -1;
    size_t len = 0;
    while (len < 13 && frame[3 + len] != ' ' && frame[3 + len] != '\0') ++len;
    memcpy(number, frame + 3, len);
    number[len] = '\0';
    return strncmp(number, "010", 3) == 0 ? 1 : 0;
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
        openFailureShown = true;
        perror(bluetooth ? "블루투스 포트 열기 실패" : "포트 열기 실패");
        return -1;
    }
    if (bluetooth)
        printf("%s ===========================BluetoothSerial End=============================\n",
               getTodayDateTime());
    else
        printf("%s ===========================initCID End===========================\n", getTodayDateTime());
    return 0;
}

void* threadOnCall(void*) {
    time_t lastTry = time(nullptr);
    while (!stop_flag.load()) {
        lineSet(cid_check, 1);
        unsigned char frame[16];
        memset(frame, 0, sizeof frame);
        long n = -1;
        int err = EBADF;
        if (fd >= 0) {
            n = read(fd, frame, sizeof frame);
            err = errno;
            if (portFailed(n, err)) {
                // The adapter is gone: close it and reopen it once a second.
                close(fd);
                fd = -1;
                n = -1;
                lastTry = 0;
            }
        } else {
            recoverPort(lastTry);
        }
        char number[kSlot];
        int r = parseCidFrame(frame, n, number);
        if (r == 1)
            inTelStore(number);
        else if (r == 0)
            inTelClear();
        sleepMicros(config.callDelay);
        lineSet(cid_check, 0);
        sleepMicros(config.callDelay);
    }
    return nullptr;
}
