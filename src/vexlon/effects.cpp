// The hooks of the management web service bound to the real controller.
#include "vexlon/effects.h"

#include "pushService/push.h"
#include "pushService/pushWorker.h"
#include "serverDB/reports.h"
#include "serverDB/serverData.h"
#include "function/callerSlot.h"
#include "vexlon/door.h"
#include "vexlon/gpio.h"

ServerEffects defaultServerEffects() {
    ServerEffects e;
    // The schedule's line setting goes through the door's owner, which knows
    // what else holds the door.
    e.setDoorLines = [](const ScheduleHold& h) { doorSchedule(h.manual, h.plan, h.byManual); };
    e.relayOn = [] { return relayOn(); };
    e.startBlink = [] {
        char number[kCallerNumberSize];
        inTelCopy(number);
        doorCallerBarred(number);
    };
    e.runLampGap = [] { runLampGap(); };
    e.broadcast = [](const char* text) { broadcastNoti(text); };
    e.sendDoorStatus = [](int state) { return sendDoorStatus(state); };
    e.doorClosedPush = [](const char* number) { queueBroadcast("문닫힘", number); };
    e.updateRunTime = [] { UpdateRunTime(); };
    e.request = [](const char* data, int kind) { return serverRequest(data, kind); };
    return e;
}

void bindServerEffects() { serverEffects() = defaultServerEffects(); }
