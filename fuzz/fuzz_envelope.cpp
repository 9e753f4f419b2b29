// Reply envelope: parseEnvelope over any reply text, and forEachRow, whose
// rows must be exactly those an XPath query finds, in the same order.
#include <cstdint>
#include <string>
#include <vector>

#include "function/handles.h"
#include "fuzz_support.h"
#include "serverDB/rowAttr.h"
#include "serverDB/transport.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzsupport::quietXml();
    FUZZ_CHECK(parseEnvelope(nullptr) == nullptr);
    forEachRow(nullptr, [](xmlNodePtr) { FUZZ_CHECK(false); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzsupport::quietXml();
    const std::string reply = fuzzsupport::asText(data, size);
    xmldoc_ptr doc(parseEnvelope(reply.c_str()));
    if (!doc) return 0;

    std::vector<xmlNodePtr> visited;
    forEachRow(doc.get(), [&](xmlNodePtr row) {
        FUZZ_CHECK(row != nullptr && row->type == XML_ELEMENT_NODE);
        visited.push_back(row);
        // Every attribute of the row reads as present, with a terminated text.
        for (xmlAttrPtr a = row->properties; a; a = a->next) {
            RowAttr attr(row, reinterpret_cast<const char*>(a->name));
            FUZZ_CHECK(attr.present());
            FUZZ_CHECK(attr.first() == attr.text()[0]);
        }
        RowAttr absent(row, "no attribute has this name:");
        FUZZ_CHECK(!absent.present() && absent.text()[0] == '\0');
    });
    FUZZ_CHECK(visited == fuzzsupport::envelopeRows(doc.get()));
    return 0;
}
