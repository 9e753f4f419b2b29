// The door's reports: the queue of relay changes, the one thread that tells
// them to the server in order (and sends the door-closed push after a
// caller's close), the resend of a report the server did not take, and the
// stop's last report.
#include "vexlon/door.h"

#include "vexlon/doorInternal.h"

#include "function/config.h"
#include "function/httpOptions.h"
#include "pushService/pushWorker.h"
#include "serverDB/outbox.h"
#include "serverDB/seam.h"

namespace doorinternal {
namespace {

// The stop's last report gets this long.
constexpr long kFinalReportMillis = 1000;
// While a report the server did not take is owed, the report thread looks
// this often whether a request has gone through since.
constexpr auto kResendLook = std::chrono::milliseconds(200);

// Sends one report (and its push) with d.m given up; notes whether the
// server took it.
void sendReport(Door& d, std::unique_lock<std::mutex>& lock, const Report& r) {
    lock.unlock();
    const bool taken = serverEffects().sendDoorStatus(r.state) == 0;
    if (!r.pushFor.empty() && config.sendCloseDoor == 1) SendNotiDoorClose(r.pushFor.c_str());
    lock.lock();
    d.owed = !taken;
    if (taken) {
        d.told = r.state;
    } else {
        d.owedState = r.state;
        d.owedMark = outboxDeliveries();
    }
}

// With d.m held: a report the server did not take is due again, as a request
// went through since and no newer change is queued.
bool resendDue(const Door& d) { return d.owed && d.reports.empty() && outboxDeliveries() != d.owedMark; }

}  // namespace

void queueReport(Door& d, int state, const std::string& pushFor) {
    d.reports.push_back({state, pushFor});
    d.reportWake.notify_all();
}

void finalReport(Door& d, std::unique_lock<std::mutex>& lock) {
    int latest = -1;
    if (!d.reports.empty())
        latest = d.reports.back().state;
    else if (d.owed)
        latest = d.owedState;
    d.reports.clear();
    if (latest < 0 || (latest == d.told && !d.owed)) return;
    HttpFinalRequests last(kFinalReportMillis);
    sendReport(d, lock, Report{latest, ""});
}

void* reporterBody(void*) {
    Door& d = door();
    std::unique_lock<std::mutex> lock(d.m);
    for (;;) {
        const auto ready = [&] { return d.finishing || (!d.stopping && (!d.reports.empty() || resendDue(d))); };
        if (d.owed)
            d.reportWake.wait_for(lock, kResendLook, ready);
        else
            d.reportWake.wait(lock, ready);
        if (d.finishing) {
            finalReport(d, lock);
            return nullptr;
        }
        if (d.stopping) continue;
        if (!d.reports.empty()) {
            const Report r = d.reports.front();
            d.reports.pop_front();
            sendReport(d, lock, r);
        } else if (resendDue(d)) {
            sendReport(d, lock, Report{d.owedState, ""});
        }
    }
}

void reportWithoutThread(Door& d) {
    std::unique_lock<std::mutex> lock(d.m);
    while (!d.reporterRuns && !d.stopping && !d.reports.empty()) {
        const Report r = d.reports.front();
        d.reports.pop_front();
        sendReport(d, lock, r);
    }
}

}  // namespace doorinternal

void SendNotiDoorClose(const char* callerNumber) {
    ServerEffects& fx = serverEffects();
    if (fx.doorClosedPush)
        fx.doorClosedPush(callerNumber);
    else
        queueBroadcast("문닫힘", callerNumber);
}
