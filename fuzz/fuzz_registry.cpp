// Push-recipient registry: parseXMLResponseNotification over any reply.
// The registry must hold, cut and terminated, the first five rows that carry
// both "FID" and "FNOTID", and the result must say whether any was stored.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "function/handles.h"
#include "fuzz_support.h"
#include "serverDB/registry.h"
#include "serverDB/transport.h"

using fuzzsupport::attrOf;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzsupport::quietXml();
    fuzzsupport::installRecordingEffects();
    FUZZ_CHECK(applyNotificationDoc(nullptr) == 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzsupport::quietXml();
    fuzzsupport::installRecordingEffects();
    const std::string reply = fuzzsupport::asText(data, size);

    // Whatever the registry held before must not survive.
    std::memset(&g_result, 0xA5, sizeof g_result);
    const int result = parseXMLResponseNotification(reply.c_str());

    FUZZ_CHECK(fuzzsupport::effectLog().empty());
    FUZZ_CHECK(g_result.count >= 0 && g_result.count <= 5);
    FUZZ_CHECK(terminatedWithin(g_result.fid, sizeof g_result.fid));
    for (int i = 0; i < 5; ++i) {
        FUZZ_CHECK(terminatedWithin(g_result.tokens[i], sizeof g_result.tokens[i]));
        if (i >= g_result.count) FUZZ_CHECK(g_result.tokens[i][0] == '\0');
    }
    FUZZ_CHECK(result == (g_result.count > 0 ? 0 : 1));
    if (g_result.count == 0) FUZZ_CHECK(g_result.fid[0] == '\0');

    // The same reply read another way.
    xmldoc_ptr doc(parseEnvelope(reply.c_str()));
    std::vector<std::pair<std::string, std::string>> complete;
    for (xmlNodePtr row : fuzzsupport::envelopeRows(doc.get())) {
        const auto fid = attrOf(row, "FID"), token = attrOf(row, "FNOTID");
        if (fid.present && token.present) complete.emplace_back(fid.text, token.text);
    }
    const size_t stored = complete.size() < 5 ? complete.size() : 5;
    FUZZ_CHECK(static_cast<size_t>(g_result.count) == stored);
    for (size_t i = 0; i < stored; ++i)
        FUZZ_CHECK(complete[i].second.substr(0, 255) == g_result.tokens[i]);
    if (stored > 0) FUZZ_CHECK(complete[stored - 1].first.substr(0, 4) == g_result.fid);
    return 0;
}
