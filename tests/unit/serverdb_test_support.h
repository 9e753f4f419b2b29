// Shared helpers of the management web service tests: library set-up, a
// recorder of the module's effects and the door state reset.
#pragma once
#include <curl/curl.h>
#include <libxml/parser.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "serverDB/registry.h"
#include "serverDB/schedule.h"
#include "serverDB/screening.h"
#include "serverDB/seam.h"
#include "function/config.h"
#include "vexlon/controller.h"

// The process-wide HTTP and XML set-up, once, as start-up does it.
inline void serverdbLibraries() {
    static const bool done = [] {
        curl_global_init(CURL_GLOBAL_ALL);
        xmlInitParser();
        return true;
    }();
    (void)done;
}

// Records every effect as one line ("lines:1", "push:Black List", "report:0",
// "relayOn", "blink", "lamp", "runtime", "request:2:<text>") in call order.
class EffectsRecorder {
public:
    ServerEffects effects() {
        ServerEffects e;
        e.setDoorLines = [this](const ScheduleHold& h) { add("lines:" + std::to_string(h.lines)); };
        e.relayOn = [this] {
            add("relayOn");
            return onRelayOn ? onRelayOn() : 0;
        };
        e.startBlink = [this] { add("blink"); };
        e.runLampGap = [this] { add("lamp"); };
        e.broadcast = [this](const char* text) { add(std::string("push:") + text); };
        e.sendDoorStatus = [this](int s) {
            add("report:" + std::to_string(s));
            return 0;
        };
        e.updateRunTime = [this] { add("runtime"); };
        e.request = [this](const char* data, int kind) {
            add("request:" + std::to_string(kind) + ":" + data);
            return 0;
        };
        return e;
    }

    std::vector<std::string> events() {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.clear();
    }

    std::function<int()> onRelayOn;  // optional extra action of relayOn

private:
    void add(std::string e) {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(std::move(e));
    }
    std::mutex mutex_;
    std::vector<std::string> events_;
};

struct DoorState {
    int status, oldStatus, bNow, bSchedule, iLastMsg;
    bool operator==(const DoorState&) const = default;
};

inline DoorState currentDoorState() {
    return {status.load(), oldStatus.load(), bNow.load(), bSchedule.load(), iLastMsg.load()};
}

inline void setDoorState(const DoorState& s) {
    status = s.status;
    oldStatus = s.oldStatus;
    bNow = static_cast<unsigned char>(s.bNow);
    bSchedule = static_cast<unsigned char>(s.bSchedule);
    iLastMsg = s.iLastMsg;
}

// Start-up values of the door state.
inline void resetDoorState() {
    setDoorState({0, 0, 0, 0, 5});
    iSendcount = 100;
    iUpdate = 0;
    iBlack = 0;
}

// Saves the settings and the registry and puts them back after a test.
class SavedSettings {
public:
    SavedSettings() : config_(config), registry_(g_result) {}
    ~SavedSettings() {
        config = config_;
        g_result = registry_;
    }

private:
    DeviceConfig config_;
    NotiRegistry registry_;
};

inline void setText(char* dest, size_t cap, const char* text) {
    size_t n = std::strlen(text);
    if (n > cap - 1) n = cap - 1;
    std::memcpy(dest, text, n);
    dest[n] = '\0';
}
#define SET_TEXT(field, text) setText(field, sizeof(field), text)
