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
#include <string>

#include "function/threads.h"
#include "function/console.h"
#include "function/handles.h"
#include "function/config.h"
#include "function/status.h"

gpiod_chip* chip = nullptr;
gpiod_line* switch_line = nullptr;
gpiod_line* ledBlackList = nullptr;
gpiod_line* runLed = nullptr;
gpiod_line* relay_line1 = nullptr;
gpiod_line* relay_line2 = nullptr;
gpiod_line* cid_check = nullptr;

namespace {

// One line the controller claims: where its handle is kept, its offset and
// direction, the consumer label it is claimed with, and the texts of its failures.
struct LineRole {
    gpiod_line** handle;
    unsigned offset;
    bool output;
    const char* consumer;
    const char* getFailure;
    const char* requestFailure;
};

const LineRole kLines[] = {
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

// The chip iterator, freed with the chip it last handed out.
using chip_iter_ptr = std::unique_ptr<gpiod_chip_iter, c_deleter<gpiod_chip_iter, gpiod_chip_iter_free>>;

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

// The chip to open for the [GPIO] chip setting, written into name, and why
// it was chosen, written into reason.
void findGpioChip(const char* setting, char* name, size_t size, char* reason, size_t reasonSize) {
    if (!gpioChipIsAuto(setting)) {
        snprintf(name, size, "%s", setting);
        snprintf(reason, reasonSize, "named in config.ini");
        return;
    }
    chip_iter_ptr iter(gpiod_chip_iter_new());
    if (!iter) {
        int err = errno;
        snprintf(name, size, "%s", kFallbackChip);
        snprintf(reason, reasonSize, "the chips cannot be listed: %s", strerror(err));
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
        snprintf(reason, reasonSize, "labelled %s", kHeaderLabels[best]);
    } else {
        snprintf(name, size, "%s", kFallbackChip);
        snprintf(reason, reasonSize, "no chip labelled %s, %s or %s", kHeaderLabels[0], kHeaderLabels[1],
                 kHeaderLabels[2]);
    }
}

// The chip to open, written into name and printed with the reason.
void chooseGpioChip(const char* setting, char* name, size_t size) {
    char reason[160];
    findGpioChip(setting, name, size, reason, sizeof reason);
    printf("GPIO chip: %s (%s)\n", name, reason);
}

// One second of the lamp test, cut short by a stop (looked at every 50 ms).
bool lampTestPause(bool (*stopped)()) {
    for (int i = 0; i < 20; ++i) {
        if (stopped && stopped()) return false;
        usleep(50000);
    }
    return !(stopped && stopped());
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

bool startDetached(void* (*body)(void*)) { return startDetachedThread(body, nullptr, "pthread_create", LOG_ERR) == 0; }

int initGPIO() {
    char chipName[sizeof config.gpioChip];
    chooseGpioChip(config.gpioChip, chipName, sizeof chipName);
    chip = gpiod_chip_open_by_name(chipName);
    if (!chip) {
        const int err = errno;
        perrorAt(LOG_ERR, "Open chip failed");
        statusStartFailed(std::string("GPIO chip ") + chipName + " cannot be opened (" + strerror(err) +
                          "); set [GPIO] chip in " + settingsFileRead +
                          " to a chip that gpiodetect lists, owned by group gpio (ls -l /dev/gpiochip*)");
        return 1;
    }
    for (size_t i = 0; i < sizeof kLines / sizeof kLines[0]; ++i) {
        const LineRole& l = kLines[i];
        *l.handle = gpiod_chip_get_line(chip, l.offset);
        if (!*l.handle) {
            const int err = errno;
            perrorAt(LOG_ERR, l.getFailure);
            statusStartFailed(std::string("GPIO chip ") + chipName + " has no line " + std::to_string(l.offset) +
                              " (" + l.consumer + ": " + strerror(err) + "); it is not the header's chip: set " +
                              "[GPIO] chip in " + settingsFileRead + " (gpiodetect lists the chips)");
            releaseClaimed(i);
            return 1;
        }
        int rc = l.output ? gpiod_line_request_output(*l.handle, l.consumer, 0)
                          : gpiod_line_request_input(*l.handle, l.consumer);
        if (rc < 0) {
            const int err = errno;
            perrorAt(LOG_ERR, l.requestFailure);
            statusStartFailed(std::string("line ") + std::to_string(l.offset) + " (" + l.consumer + ") of GPIO chip " +
                              chipName + " cannot be claimed (" + strerror(err) + "); gpioinfo " + chipName +
                              " shows who holds it (the serial port or I2C: turn them off with raspi-config)");
            releaseClaimed(i);
            return 1;
        }
    }
    return 0;
}

bool gpiodLineSetValue(bool (*stopped)()) {
    lineSet(runLed, 0);
    lineSet(cid_check, 0);
    lineSet(ledBlackList, 0);
    if (!lampTestPause(stopped)) return false;
    lineSet(runLed, 1);
    if (!lampTestPause(stopped)) return false;
    lineSet(cid_check, 1);
    if (!lampTestPause(stopped)) return false;
    lineSet(ledBlackList, 1);
    if (!lampTestPause(stopped)) return false;
    lineSet(ledBlackList, 0);
    if (!lampTestPause(stopped)) return false;
    lineSet(cid_check, 0);
    if (!lampTestPause(stopped)) return false;
    lineSet(relay_line1, 0);
    lineSet(relay_line2, 0);
    lineSet(ledBlackList, 0);
    return true;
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

void blinkDoorLamp(long halfMillis) {
    const useconds_t half = static_cast<useconds_t>(halfMillis > 0 ? halfMillis : 0) * 1000;
    for (int i = 0; i < 7; ++i) {
        usleep(half);
        lineSet(ledBlackList, 1);
        usleep(half);
        lineSet(ledBlackList, 0);
    }
}

void* black_thread(void*) {
    blinkDoorLamp(500);
    return nullptr;
}

GpioSurvey surveyGpio() {
    GpioSurvey survey;
    char name[64];
    char reason[160];
    findGpioChip(config.gpioChip, name, sizeof name, reason, sizeof reason);
    survey.chip = name;
    survey.reason = reason;
    gpiod_chip* c = gpiod_chip_open_by_name(name);
    if (!c) {
        survey.fault = std::string("cannot be opened: ") + strerror(errno);
        return survey;
    }
    for (const LineRole& role : kLines) {
        survey.offsets.push_back(role.offset);
        gpiod_line* line = gpiod_chip_get_line(c, role.offset);
        if (!line) {
            survey.busy.push_back(std::to_string(role.offset) + " (" + role.consumer + ") cannot be got: " +
                                  strerror(errno));
            continue;
        }
        if (gpiod_line_is_used(line)) {
            const char* holder = gpiod_line_consumer(line);
            if (holder && std::strcmp(holder, role.consumer) == 0) {
                survey.held.push_back(role.offset);  // a controller that runs holds it
                continue;
            }
            survey.busy.push_back(std::to_string(role.offset) + " (" + role.consumer + ") is in use by " +
                                  (holder && *holder ? std::string("\"") + holder + "\"" : std::string("another program")));
        }
    }
    gpiod_chip_close(c);
    return survey;
}
