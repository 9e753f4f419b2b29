// The hooks of the management web service bound to the real controller.
#include "vexlon/effects.h"

#include "pushService/push.h"
#include "pushService/pushWorker.h"
#include "serverDB/reports.h"
#include "serverDB/schedule.h"
#include "serverDB/serverData.h"
#include "function/callerSlot.h"
#include "vexlon/door.h"
#include "vexlon/gpio.h"

ServerEffects defaultServerEffects() {
    ServerEffects e;
    // The schedule's line setting goes through the door's owner, which knows
    // what else holds the door.
    // What the schedule holds is read from its flags as they stand after
    // each row (value is the state the row decided).
    e.setDoorLines = [](int) { doorSchedule(bNow.load() != 0, bSchedule.load() ? schedulePlan.load() : 0, planKind.load() == 2); };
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
    e.request = [](const char* data, int kind) { return getServerData(data, kind); };
    return e;
}

void bindServerEffects() { serverEffects() = defaultServerEffects(); }
