// Push-recipient registry: the phones registered to this line and the site id.
#include "serverDB/registry.h"

#include <cstdio>
#include <cstring>

#include "function/handles.h"
#include "function/textTools.h"
#include "serverDB/rowAttr.h"
#include "serverDB/seam.h"
#include "serverDB/transport.h"
#include "function/config.h"

void getNoti() {
    char text[256];
    formatCut(text, sizeof text, "f1=%s", config.tel);
    serverEffects().request(text, 1);
}

// Returns 0 as soon as one row was stored, 1 when none was. Rows are added behind those already in
// g_result, so the caller clears it first.
int applyNotificationDoc(xmlDocPtr doc) {
    if (!doc || !xmlDocGetRootElement(doc)) {
        std::fputs("Empty XML document\n", stderr);
        return 1;
    }
    int result = 1;
    forEachRow(doc, [&](xmlNodePtr row) {
        RowAttr fid(row, "FID");
        RowAttr token(row, "FNOTID");
        // Only a complete row counts, and only the first five of them.
        if (!fid.present() || !token.present()) return;
        if (g_result.count >= 5) return;
        // The site id is one field shared by the rows, so the last row accepted decides it: of
        // seven complete rows, five tokens are kept and the fifth row's id stays.
        copyCut(g_result.fid, sizeof g_result.fid, fid.text());
        copyCut(g_result.tokens[g_result.count], sizeof g_result.tokens[0], token.text());
        g_result.count++;
        result = 0;
    });
    return result;
}

int parseXMLResponseNotification(const char* reply) {
    // Clearing comes before parsing: count restarts at 0 as the next free token slot, and an
    // unreadable reply leaves no earlier recipients behind.
    std::memset(&g_result, 0, sizeof g_result);
    xmldoc_ptr doc(parseEnvelope(reply));
    if (!doc) {
        std::fputs("Failed to parse NotiID XML\n", stderr);
        return 1;
    }
    return applyNotificationDoc(doc.get());
}
