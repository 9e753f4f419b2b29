// One-way event reports: version, start and end log, door state, running time, call record.
// Values that come from outside the controller (site id, public address, caller
// number) are form-encoded so that they cannot change the shape of the form.
#include "serverDB/reports.h"

#include <cstring>

#include "function/netProbe.h"
#include "function/textTools.h"
#include "function/timeText.h"
#include "serverDB/formEncode.h"
#include "serverDB/outbox.h"
#include "function/phoneRegistry.h"
#include "serverDB/screening.h"
#include "serverDB/seam.h"
#include "function/callerSlot.h"
#include "function/config.h"
#include "function/runState.h"

namespace {

constexpr size_t kFieldCap = 256;
constexpr size_t kDoorFieldCap = 16;

// Space-encodes the formed text into a second buffer and sends it, or hands
// it to the outbox's sending thread when asked to and that thread runs.
void sendEncoded(const char* text, int kind, bool handOver = false) {
    char encoded[kFieldCap];
    encodeSpace(text, encoded, sizeof encoded);
    if (handOver && outboxHandOver(encoded, kind)) return;
    serverEffects().request(encoded, kind);
}

}  // namespace

void pdateVexlonVersion() {
    char text[kFieldCap];
    formatCut(text, sizeof text, "f1=%s&f2=%s", kVersion, config.tel);
    serverEffects().request(text, 9);
}

void insertCIDLogToServer(const char* event) {
    char now[20];
    copyCut(now, sizeof now, getTodayDateTime());
    char fid[3 * sizeof g_result.fid];
    encodeFormValue(g_result.fid, fid, sizeof fid);
    char pub[3 * sizeof publicIP];
    encodeFormValue(publicIP, pub, sizeof pub);

    char text[kFieldCap];
    formatCut(text, sizeof text, "f1=%s&f2=%s&f3=%s&f4=%s&f5=%s&f6=%s&f7=%s", fid,
              event ? event : "", now, config.tel, localIP, pub, kVersion);
    sendEncoded(text, 5);
}

int sendDoorStatus(int state) {
    char text[kDoorFieldCap];
    // The site id is encoded into what is left, so a cut never splits an escape.
    formatCut(text, sizeof text, "f1=%d&f2=", state);
    const size_t n = std::strlen(text);
    if (n < sizeof text - 1) encodeFormValue(g_result.fid, text + n, sizeof text - n);
    return serverEffects().request(text, 0).taken ? 0 : 1;
}

void UpdateRunTime() {
    char now[20];
    copyCut(now, sizeof now, getTodayDateTime());
    char text[kFieldCap];
    formatCut(text, sizeof text, "f1=%s&f2=%s", now, config.tel);
    sendEncoded(text, 6);
}

void insertCIDINDATAToServer() {
    char now[20];
    copyCut(now, sizeof now, getTodayDateTime());
    char number[14];
    inTelCopy(number);
    number[sizeof number - 1] = '\0';
    char caller[3 * sizeof number];
    encodeFormValue(number, caller, sizeof caller);

    char text[kFieldCap];
    formatCut(text, sizeof text, "f1=%s&f2=%s&f3=%s&f4=%d", config.tel, now, caller, iBlack.load());
    // The record leaves the main loop: the next caller does not wait for it.
    sendEncoded(text, 7, true);
}
