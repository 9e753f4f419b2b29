// Caller screening: parseXMLResponseBlack over any reply, from either last
// outcome; and checkBlack over any caller number from the serial line. The
// effects are recorded, so nothing is sent, switched or started.
#include <cstdint>
#include <cstring>
#include <string>

#include "function/handles.h"
#include "fuzz_support.h"
#include "serverDB/screening.h"
#include "serverDB/transport.h"
#include "vexlon/cid.h"
#include "function/config.h"
#include "vexlon/settings.h"

using fuzzsupport::Effect;
using fuzzsupport::effectLog;

namespace {

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The caller part of the screening request: f2 must be the number, encoded
// so that it cannot add or change a form field.
void checkRequest(const std::string& number) {
    effectLog().clear();
    inTelStore(number.c_str());
    checkBlack();
    FUZZ_CHECK(effectLog().size() == 1);
    const Effect& e = effectLog()[0];
    FUZZ_CHECK(e.kind == Effect::Request && e.value == 3);
    const std::string prefix = std::string("f1=") + config.tel + "&f2=";
    FUZZ_CHECK(e.text.compare(0, prefix.size(), prefix) == 0);
    const std::string caller = e.text.substr(prefix.size());
    FUZZ_CHECK(caller.find_first_of("&=+# ") == std::string::npos);
    std::string decoded;
    for (size_t i = 0; i < caller.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(caller[i]);
        FUZZ_CHECK(c > 0x20 && c < 0x7F);
        if (c == '%') {
            FUZZ_CHECK(i + 2 < caller.size());
            const int hi = hexDigit(caller[i + 1]), lo = hexDigit(caller[i + 2]);
            FUZZ_CHECK(hi >= 0 && lo >= 0);
            decoded += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else {
            decoded += static_cast<char>(c);
        }
    }
    // The slot holds at most 13 characters of the number.
    FUZZ_CHECK(decoded == number.substr(0, 13));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzsupport::quietXml();
    fuzzsupport::installRecordingEffects();
    setDefaultConfig(config);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    fuzzsupport::quietXml();
    fuzzsupport::installRecordingEffects();
    // First byte: the last outcome; second: length of a caller number that
    // follows (0 to 13, more than 13 for none); the rest is the reply.
    const size_t numberLen = data[1] <= 13 ? data[1] : 0;
    if (numberLen > size - 2) return 0;
    const std::string number = fuzzsupport::asText(data + 2, numberLen).c_str();
    const std::string reply = fuzzsupport::asText(data + 2 + numberLen, size - 2 - numberLen);
    if (data[1] <= 13 && !number.empty()) checkRequest(number);
    inTelClear();

    effectLog().clear();
    iBlack = data[0] & 1;
    parseXMLResponseBlack(reply.c_str());

    xmldoc_ptr doc(parseEnvelope(reply.c_str()));
    const auto& log = effectLog();
    if (!doc) {
        // Not known to be barred: the door opens, nobody is told.
        FUZZ_CHECK(iBlack.load() == 0);
        FUZZ_CHECK(log.size() == 1 && log[0].kind == Effect::RelayOn);
        return 0;
    }
    const bool listed = !fuzzsupport::envelopeRows(doc.get()).empty();
    FUZZ_CHECK(iBlack.load() == (listed ? 1 : 0));
    // A listed caller blinks, then the phones are told; for anyone else the
    // pushes are handed over at the decision, before the door opens.
    FUZZ_CHECK(log.size() == 2);
    const Effect& push = log[listed ? 1 : 0];
    FUZZ_CHECK(log[listed ? 0 : 1].kind == (listed ? Effect::Blink : Effect::RelayOn));
    FUZZ_CHECK(push.kind == Effect::Broadcast);
    FUZZ_CHECK(push.text == (listed ? "Black List" : ""));
    return 0;
}
