// Shared pieces of the fuzz targets: a check that survives NDEBUG, the quiet
// XML set-up, and the effects of the management web service turned into a
// recorder so that the reply handlers run without network, GPIO or threads.
#pragma once
#include <libxml/parser.h>
#include <libxml/xpath.h>
#include <libxml/xmlerror.h>
#include <sanitizer/common_interface_defs.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "serverDB/seam.h"

// The fuzz build is optimised with NDEBUG, so assert() would vanish. The
// message goes through the sanitizer's report channel, which libFuzzer keeps
// open when it closes the target's standard error (-close_fd_mask).
#define FUZZ_CHECK(cond)                                                                 \
    do {                                                                                 \
        if (!(cond)) {                                                                   \
            char fuzzCheckMessage[512];                                                  \
            std::snprintf(fuzzCheckMessage, sizeof fuzzCheckMessage,                     \
                          "%s:%d: invariant failed: %s", __FILE__, __LINE__, #cond);     \
            __sanitizer_report_error_summary(fuzzCheckMessage);                          \
            std::abort();                                                                \
        }                                                                                \
    } while (0)

// True when text holds a terminator within cap bytes.
inline bool terminatedWithin(const char* text, size_t cap) {
    return std::memchr(text, '\0', cap) != nullptr;
}

namespace fuzzsupport {

inline void silentXmlError(void*, const char*, ...) {}
inline void silentStructuredError(void*, xmlErrorPtr) {}

// The parser's process-wide state once, as start-up does it, and no
// diagnostics: a parse failure is an expected outcome here.
inline void quietXml() {
    static const bool done = [] {
        xmlInitParser();
        return true;
    }();
    (void)done;
    // Error handlers are per thread; libFuzzer runs inputs on one thread.
    xmlSetGenericErrorFunc(nullptr, silentXmlError);
    xmlSetStructuredErrorFunc(nullptr, silentStructuredError);
}

// Every effect the handlers may have, in call order.
struct Effect {
    enum Kind { Lines, RelayOn, Blink, LampGap, Broadcast, DoorStatus, RunTime, Request } kind;
    int value;
    std::string text;
};

inline std::vector<Effect>& effectLog() {
    static std::vector<Effect> log;
    return log;
}

// Hooks that only record; installed once for the whole process.
inline ServerEffects recordingEffects() {
    ServerEffects e;
    e.setDoorLines = [](const ScheduleHold& h) { effectLog().push_back({Effect::Lines, h.lines, {}}); };
    e.relayOn = [] {
        effectLog().push_back({Effect::RelayOn, 0, {}});
        return 0;
    };
    e.startBlink = [] { effectLog().push_back({Effect::Blink, 0, {}}); };
    e.runLampGap = [] { effectLog().push_back({Effect::LampGap, 0, {}}); };
    e.broadcast = [](const char* text) {
        FUZZ_CHECK(text != nullptr);
        effectLog().push_back({Effect::Broadcast, 0, text});
    };
    e.sendDoorStatus = [](int s) {
        effectLog().push_back({Effect::DoorStatus, s, {}});
        return 0;
    };
    e.updateRunTime = [] { effectLog().push_back({Effect::RunTime, 0, {}}); };
    e.request = [](const char* data, int kind) {
        effectLog().push_back({Effect::Request, kind, data ? data : ""});
        return 0;
    };
    return e;
}

inline void installRecordingEffects() {
    static ScopedServerEffects scoped(recordingEffects());
    effectLog().clear();
}

// The input as a terminated text: the handlers take NUL-terminated replies,
// so everything after an embedded NUL is simply not seen.
inline std::string asText(const uint8_t* data, size_t size) {
    return std::string(reinterpret_cast<const char*>(data), size);
}

// The rows of the envelope found another way: an XPath query for element
// children named "row" of element children named "data" of the root, in
// document order. Names are matched as the walk reads them (the element's
// name, whatever its namespace).
inline std::vector<xmlNodePtr> envelopeRows(xmlDocPtr doc) {
    std::vector<xmlNodePtr> rows;
    if (!doc) return rows;
    xmlXPathContextPtr ctx = xmlXPathNewContext(doc);
    FUZZ_CHECK(ctx != nullptr);
    xmlXPathObjectPtr found = xmlXPathEvalExpression(
        reinterpret_cast<const xmlChar*>("/*/*[local-name()='data']/*[local-name()='row']"), ctx);
    if (found && found->nodesetval) {
        for (int i = 0; i < found->nodesetval->nodeNr; ++i) {
            xmlNodePtr node = found->nodesetval->nodeTab[i];
            // local-name() drops a bound prefix; the walk compares the bare
            // name, which is the same text then.
            if (std::strcmp(reinterpret_cast<const char*>(node->name), "row") == 0 &&
                std::strcmp(reinterpret_cast<const char*>(node->parent->name), "data") == 0)
                rows.push_back(node);
        }
    }
    xmlXPathFreeObject(found);
    xmlXPathFreeContext(ctx);
    return rows;
}

// An attribute as xmlGetProp reads it; absent and empty stay apart.
struct Attr {
    bool present = false;
    std::string text;
    char first() const { return text.empty() ? '\0' : text[0]; }
};

inline Attr attrOf(xmlNodePtr node, const char* name) {
    Attr a;
    xmlChar* v = xmlGetProp(node, reinterpret_cast<const xmlChar*>(name));
    if (v) {
        a.present = true;
        a.text = reinterpret_cast<const char*>(v);
        xmlFree(v);
    }
    return a;
}

}  // namespace fuzzsupport
