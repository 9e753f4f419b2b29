// Schedule reply: applyScheduleReply over any reply, from any door state and
// for any weekday, against a model of the decision table; and
// parseXMLResponseSch on the local clock, held to the general invariants.
// The effects are recorded, so nothing is sent, switched or started.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "function/handles.h"
#include "fuzz_support.h"
#include "serverDB/schedule.h"
#include "serverDB/seam.h"
#include "serverDB/transport.h"
#include "vexlon/controller.h"

using fuzzsupport::attrOf;
using fuzzsupport::Effect;
using fuzzsupport::effectLog;

namespace {

const char* const kWeekNames[] = {"FSUN", "FMON", "FTUE", "FWED", "FTHU", "FRI", "FSAT"};
const char* const kToday = "120260529";
const char* const kTexts[] = {"", "문열림(수동)", "문닫힘", "문열림(Week)", "문열림(Day)", "문닫힘"};

struct State {
    int status, oldStatus, bNow, bSchedule, iLastMsg, iUpdate;
    bool operator==(const State&) const = default;
};

State current() {
    return {status.load(), oldStatus.load(), bNow.load(), bSchedule.load(), iLastMsg.load(), iUpdate.load()};
}

void install(const State& s) {
    status = s.status;
    oldStatus = s.oldStatus;
    bNow = static_cast<unsigned char>(s.bNow);
    bSchedule = static_cast<unsigned char>(s.bSchedule);
    iLastMsg = s.iLastMsg;
    iUpdate = s.iUpdate;
}

bool hasAttr(xmlNodePtr row, const char* name) {
    return xmlHasProp(row, reinterpret_cast<const xmlChar*>(name)) != nullptr;
}

// The decision table, row by row, then the end-of-reply and report steps.
// An absent attribute reads as the empty text; an absent or empty "FUPDATE"
// asks for nothing.
void model(xmlDocPtr doc, const char* week, State& s, std::vector<Effect>& log) {
    s.iUpdate = 0;
    if (!doc) return;
    auto notify = [&](int kind) {
        if (s.iLastMsg == kind) return;
        s.iLastMsg = kind;
        log.push_back({Effect::Broadcast, 0, kTexts[kind]});
    };
    int openings = 0;
    for (xmlNodePtr row : fuzzsupport::envelopeRows(doc)) {
        if (!hasAttr(row, week) && !hasAttr(row, "FDAY") && !hasAttr(row, "FNOW")) continue;
        const char now = attrOf(row, "FNOW").first();
        int kind = 0;
        if (now == '1') {
            s.bNow = 1, s.status = 1, kind = 1;
        } else if (now == '2') {
            s.bNow = 0, s.bSchedule = 0, s.status = 0, kind = 2;
        } else if (s.bNow == 1) {
        } else if (attrOf(row, week).first() == '1' && attrOf(row, "FUSEWEEK").first() == '1') {
            s.bSchedule = 1, s.status = 1, ++openings, kind = 3;
        } else if (attrOf(row, "FDAY").text == kToday && attrOf(row, "FDAYSCH").first() == '1' &&
                   attrOf(row, "FUSEDAY").first() == '1') {
            s.bSchedule = 1, s.status = 1, ++openings, kind = 4;
        } else {
            s.bSchedule = 0, s.status = 0, kind = 5;
        }
        // The relays move before the phones are told.
        log.push_back({Effect::Lines, s.status, {}});
        if (kind != 0) notify(kind);
        const char update = attrOf(row, "FUPDATE").first();
        s.iUpdate = update ? static_cast<unsigned char>(update) - '0' : 0;
    }
    if (openings == 0 && s.bSchedule) {
        s.bSchedule = 0;
        log.push_back({Effect::Lines, 0, {}});
    }
    // The door reports its own changes; the reply only settles the state it decided.
    s.oldStatus = s.status;
}

bool sameLog(const std::vector<Effect>& a, const std::vector<Effect>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].kind != b[i].kind || a[i].value != b[i].value || a[i].text != b[i].text) return false;
    return true;
}

// What holds whatever the clock says.
void checkGeneral(const State& before, const State& after, bool parsed) {
    FUZZ_CHECK(after.status == 0 || after.status == 1);
    FUZZ_CHECK(after.bNow == 0 || after.bNow == 1);
    FUZZ_CHECK(after.bSchedule == 0 || after.bSchedule == 1);
    FUZZ_CHECK(after.iLastMsg >= 1 && after.iLastMsg <= 5);
    if (!parsed) {
        // Nothing happens but the reset of the update request.
        FUZZ_CHECK(effectLog().empty());
        State same = before;
        same.iUpdate = 0;
        FUZZ_CHECK(after == same);
        return;
    }
    // A parsed reply leaves the settled state equal to the decided one; the
    // door, not the reply, reports the change.
    FUZZ_CHECK(after.oldStatus == after.status);
    for (const Effect& e : effectLog()) {
        switch (e.kind) {
            case Effect::Lines: FUZZ_CHECK(e.value == 0 || e.value == 1); break;
            case Effect::Broadcast: {
                bool known = false;
                for (const char* t : kTexts) known = known || e.text == t;
                FUZZ_CHECK(known && !e.text.empty());
                break;
            }
            default: FUZZ_CHECK(false);  // no request, report, door opening, blink or lamp from a reply
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzsupport::quietXml();
    fuzzsupport::installRecordingEffects();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    fuzzsupport::quietXml();
    fuzzsupport::installRecordingEffects();
    // First byte: the door state before the reply. Second: the last
    // notification kind (1 to 5), the weekday, and whether the local clock
    // decides the day. The rest is the reply.
    const State before{data[0] & 1, (data[0] >> 1) & 1, (data[0] >> 2) & 1, (data[0] >> 3) & 1,
                       1 + data[1] % 5, 77};
    const char* week = kWeekNames[(data[1] / 5) % 7];
    const bool onClock = data[1] >= 245;
    const std::string reply = fuzzsupport::asText(data + 2, size - 2);

    install(before);
    effectLog().clear();
    if (onClock)
        parseXMLResponseSch(reply.c_str());
    else
        applyScheduleReply(reply.c_str(), week, kToday);
    const State after = current();

    xmldoc_ptr doc(parseEnvelope(reply.c_str()));
    checkGeneral(before, after, doc != nullptr);
    if (onClock) return 0;

    State want = before;
    std::vector<Effect> wantLog;
    model(doc.get(), week, want, wantLog);
    FUZZ_CHECK(after == want);
    FUZZ_CHECK(sameLog(effectLog(), wantLog));
    return 0;
}
