#include "vexlon/gpio.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "pushService/pushWorker.h"
#include "serverDB/reports.h"
#include "serverDB/schedule.h"
#include "vexlon/callerSlot.h"
#include "vexlon/config.h"

gpiod_chip* chip = nullptr;
gpiod_line* switch_line = nullptr;
gpiod_line* ledBlackList = nullptr;
gpiod_line* runLed = nullptr;
gpiod_line* relay_line1 = nullptr;
gpiod_line* relay_line2 = nullptr;
gpiod_line* cid_check = nullptr;

namespace {

struct LineSpec {
    gpiod_line** handle;
    unsigned offset;
    bool output;
    const char* consumer;
    const char* getFailure;
    const char* requestFailure;
};

const LineSpec kLines[] = {
    {&switch_line, 27, false, "switch", "Get switch line failed", "Request switch input failed"},
    {&ledBlackList, 2, true, "led", "Get LED line failed", "Request LED output failed"},
    {&runLed, 3, true, "run_led", "Get LED line failed", "Request RUN LED output failed"},
    {&relay_line1, 14, true, "RelayControl1", "Get relay_line1 failed",
     "Request relay_line1 as output failed"},
    {&relay_line2, 15, true, "RelayControl2", "Get relay_line2 failed",
     "Request relay_line2 as output failed"},
    {&cid_check, 4, true, "CidCheck", "Get CID CHECK failed", "Request CID CHECK output failed"},
};

// Gives back the lines claimed so far and the chip, so a failed start-up
// leaves nothing held.
void releaseClaimed(size_t claimed) {
    for (size_t i = 0; i < sizeof kLines / sizeof kLines[0]; ++i) {
        if (i < claimed && *kLines[i].handle) gpiod_line_release(*kLines[i].handle);
        *kLines[i].handle = nullptr;
    }
    if (chip) gpiod_chip_close(chip);
    chip = nullptr;
}

struct ChipIterFree {
    void operator()(gpiod_chip_iter* it) const { gpiod_chip_iter_free(it); }
};
using chip_iter_ptr = std::unique_ptr<gpiod_chip_iter, ChipIterFree>;

// Labels of the Raspberry Pi header chips, best first: the Pi 5 (RP1), the
// Pi 4, the Pi 3 and earlier boards. Their chip numbers differ between boards
// and kernels; the labels do not.
const char* const kHeaderLabels[] = {"pinctrl-rp1", "pinctrl-bcm2711", "pinctrl-bcm2835"};
constexpr size_t kHeaderLabelCount = sizeof kHeaderLabels / sizeof kHeaderLabels[0];
const char kFallbackChip[] = "gpiochip4";

size_t headerRank(const char* label) {
    for (size_t i = 0; label && i < kHeaderLabelCount; ++i)
        if (std::strcmp(label, kHeaderLabels[i]) == 0) return i;
    return kHeaderLabelCount;
}

// "auto", an empty value or no [GPIO] chip at all: find the header chip by label.
bool gpioChipIsAuto(const char* setting) {
    return setting == nullptr || setting[0] == '\0' || std::strcmp(setting, "auto") == 0;
}

// The chip to open for the [GPIO] chip setting, written into name and printed
// with the reason.
void chooseGpioChip(const char* setting, char* name, size_t size) {
    if (!gpioChipIsAuto(setting)) {
        snprintf(name, size, "%s", setting);
        printf("GPIO chip: %s (named in config.ini)\n", name);
        return;
    }
    chip_iter_ptr iter(gpiod_chip_iter_new());
    if (!iter) {
        int err = errno;
        snprintf(name, size, "%s", kFallbackChip);
        printf("GPIO chip: %s (the chips cannot be listed: %s)\n", name, strerror(err));
        return;
    }
    size_t best = kHeaderLabelCount;
    char bestName[64] = "";
    gpiod_chip* c;
    // Each chip handed out is closed by the next step or by the iterator's end.
    while ((c = gpiod_chip_iter_next(iter.get())) != nullptr) {
        size_t rank = headerRank(gpiod_chip_label(c));
        const char* n = gpiod_chip_name(c);
        if (rank < best && n) {
            best = rank;
            snprintf(bestName, sizeof bestName, "%s", n);
        }
    }
    iter.reset();
    if (best < kHeaderLabelCount) {
        snprintf(name, size, "%s", bestName);
        printf("GPIO chip: %s (labelled %s)\n", name, kHeaderLabels[best]);
    } else {
        snprintf(name, size, "%s", kFallbackChip);
        printf("GPIO chip: %s (no chip labelled %s, %s or %s)\n", name, kHeaderLabels[0],
               kHeaderLabels[1], kHeaderLabels[2]);
    }
}

void sleepSeconds(int s) {
    if (s > 0) sleep(static_cast<unsigned>(s));
}

}  // namespace

void lineSet(gpiod_line* line, int value) {
    if (line) gpiod_line_set_value(line, value);
}

void setDoorLines(int value) {
    lineSet(relay_line1, value);
    lineSet(relay_line2, value);
    lineSet(ledBlackList, value);
}

bool startDetached(void* (*body)(void*)) {
    pthread_t t;
    int rc = pthread_create(&t, nullptr, body, nullptr);
    if (rc != 0) {
        errno = rc;
        perror("pthread_create");
        return false;
    }
    pthread_detach(t);
    return true;
}

int initGPIO() {
    char chipName[sizeof config.gpioChip];
    chooseGpioChip(config.gpioChip, chipName, sizeof chipName);
    chip = gpiod_chip_open_by_name(chipName);
    if (!chip) {
        perror("Open chip failed");
        return 1;
    }
    for (size_t i = 0; i < sizeof kLines / sizeof kLines[0]; ++i) {
        const LineSpec& l = kLines[i];
        *l.handle = gpiod_chip_get_line(chip, l.offset);
        if (!*l.handle) {
            perror(l.getFailure);
            releaseClaimed(i);
            return 1;
        }
        int rc = l.output ? gpiod_line_request_output(*l.handle, l.consumer, 0)
                          : gpiod_line_request_input(*l.handle, l.consumer);
        if (rc < 0) {
            perror(l.requestFailure);
            releaseClaimed(i);
            return 1;
        }
    }
    return 0;
}

void gpiodLineSetValue() {
    lineSet(runLed, 0);
    lineSet(cid_check, 0);
    lineSet(ledBlackList, 0);
    sleep(1);
    lineSet(runLed, 1);
    sleep(1);
    lineSet(cid_check, 1);
    sleep(1);
    lineSet(ledBlackList, 1);
    sleep(1);
    lineSet(ledBlackList, 0);
    sleep(1);
    lineSet(cid_check, 0);
    sleep(1);
    lineSet(relay_line1, 0);
    lineSet(relay_line2, 0);
    lineSet(ledBlackList, 0);
}

int relayOn() {
    if (bSchedule.load() || bNow.load()) return 0;
    setDoorLines(1);
    sendDoorStatus(1);
    startDetached(relay_off_thread);
    return 0;
}

void* relay_off_thread(void*) {
    sleepSeconds(config.doorOpenTime);  // a negative time holds the door for 0 s
    setDoorLines(0);
    sendDoorStatus(0);
    if (config.sendCloseDoor == 1) SendNotiDoorClose();
    return nullptr;
}

namespace {

// The run lamp's relight: one thread at most, waiting for a deadline that each
// new gap pushes out, so a run of checks keeps the lamp dark until 2 s after
// the last one and never piles up threads.
struct Relight {
    std::mutex m;
    std::condition_variable cv;
    std::chrono::steady_clock::time_point deadline{};
    bool threadLive = false;
    bool stopped = false;  // the shutdown has put the lamp out for good
};

// Never destroyed: the detached relight thread may outlive main.
Relight& relight() {
    static Relight* r = new Relight;
    return *r;
}

}  // namespace

void runLampGap() {
    Relight& r = relight();
    std::lock_guard<std::mutex> lock(r.m);
    // Under the lock, so that a relight that is due right now cannot land
    // after this gap's dark.
    lineSet(runLed, 0);
    if (r.stopped) return;
    r.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    if (!r.threadLive) r.threadLive = startDetached(run_led_on_thread);
}

void runLampOff() {
    Relight& r = relight();
    std::lock_guard<std::mutex> lock(r.m);
    r.stopped = true;
    lineSet(runLed, 0);
}

void* run_led_on_thread(void*) {
    Relight& r = relight();
    std::unique_lock<std::mutex> lock(r.m);
    // A later gap moves the deadline on; the wait then simply goes on.
    while (std::chrono::steady_clock::now() < r.deadline) r.cv.wait_until(lock, r.deadline);
    // A relight that falls due after the shutdown's lamps-off leaves the lamp dark.
    if (!r.stopped) lineSet(runLed, 1);
    r.threadLive = false;
    return nullptr;
}

void* black_thread(void*) {
    for (int i = 0; i < 7; ++i) {
        usleep(500000);
        lineSet(ledBlackList, 1);
        usleep(500000);
        lineSet(ledBlackList, 0);
    }
    return nullptr;
}

void SendNotiDoorClose() {
    char caller[kCallerNumberSize];
    inTelCopy(caller);
    queueBroadcast("문닫힘", caller);
}
