// The address file's text as the base address: settleServerAddress over any
// text and any destination capacity. The destination is a heap block of
// exactly cap bytes, so a write past it is caught by the address sanitizer.
#include <strings.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "serverDB/transport.h"

namespace {

bool blank(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    // One byte of capacity (0 to 255, the base address holds 255), the rest is the text.
    const size_t cap = data[0];
    const std::string text = fuzzsupport::asText(data + 1, size - 1).c_str();

    char* out = static_cast<char*>(std::malloc(cap ? cap : 1));
    FUZZ_CHECK(out != nullptr);
    std::memset(out, 0xA5, cap ? cap : 1);
    const char* refused = settleServerAddress(text.c_str(), out, cap);

    // The text without its blanks at either end.
    size_t b = 0, e = text.size();
    while (b < e && blank(static_cast<unsigned char>(text[b]))) ++b;
    while (e > b && blank(static_cast<unsigned char>(text[e - 1]))) --e;
    const std::string core = text.substr(b, e - b);

    if (refused) {
        // Nothing written, and refused for a reason the text really has.
        for (size_t i = 0; i < (cap ? cap : 1); ++i) FUZZ_CHECK(static_cast<unsigned char>(out[i]) == 0xA5);
        bool bad = core.size() <= 8 || strncasecmp(core.c_str(), "https://", 8) != 0 || core.size() + 6 > cap;
        for (unsigned char c : core) bad = bad || c <= 0x20 || c == 0x7F;
        FUZZ_CHECK(bad);
    } else {
        // Exactly the trimmed text and "/CID/", an https:// address with no
        // blank or control byte, within the capacity.
        FUZZ_CHECK(cap > 0 && terminatedWithin(out, cap));
        FUZZ_CHECK(std::string(out) == core + "/CID/");
        FUZZ_CHECK(strncasecmp(out, "https://", 8) == 0 && core.size() > 8);
        for (unsigned char c : core) FUZZ_CHECK(c > 0x20 && c != 0x7F);
    }
    std::free(out);
    return 0;
}
