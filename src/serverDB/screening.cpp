// Caller screening: is this caller barred for this device?
#include "serverDB/screening.h"

#include <cstdio>
#include <string>

#include "function/handles.h"
#include "function/httpPool.h"
#include "function/textTools.h"
#include "serverDB/formEncode.h"
#include "serverDB/seam.h"
#include "serverDB/transport.h"
#include "function/callerSlot.h"
#include "function/config.h"

std::atomic<int> iBlack{0};

bool checkBlack() {
    char number[14];
    inTelCopy(number);
    number[sizeof number - 1] = '\0';
    // The caller number comes from the serial line: encoded so it cannot reshape the form.
    char caller[3 * sizeof number];
    encodeFormValue(number, caller, sizeof caller);
    char text[256];
    formatCut(text, sizeof text, "f1=%s&f2=%s", config.tel, caller);
    // The caller waits at the door: his request goes on a connection that can
    // carry it at once.
    HttpNoSettleWait now(serverAddress);
    // The reply's handler says it decided (serverDB/serverData.cpp).
    return serverEffects().request(text, 3).result != 0;
}

void parseXMLResponseBlack(const char* reply) {
    iBlack = 0;
    bool listed = false;
    ServerEffects& fx = serverEffects();

    xmldoc_ptr doc(parseEnvelope(reply));
    if (!doc) {
        // Not known to be barred: the door opens, but nobody is told.
        std::fputs("Failed to parse XML\n", stderr);
        fx.relayOn();
        return;
    }
    forEachRow(doc.get(), [&](xmlNodePtr) {
        iBlack = 1;
        listed = true;
    });

    // The pushes start at the decision: handing them to the push worker takes
    // no time, while a let-in caller's opening also reports the door before
    // it returns. A barred caller's blink starts first, as before.
    if (listed) {
        fx.startBlink();
        fx.broadcast("Black List");
    } else {
        fx.broadcast("");
        fx.relayOn();
    }
}
