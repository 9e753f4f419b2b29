// Form-value encoders: encodeSpace and encodeFormValue over any source text
// and any destination capacity. The destination is a heap block of exactly
// cap bytes, so a write past the capacity is caught by the address sanitizer.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "serverDB/formEncode.h"

namespace {

bool unsafeInForm(unsigned char c) {
    return c == ' ' || c == '&' || c == '=' || c == '+' || c == '%' || c == '#' || c < 0x20 || c > 0x7E;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;  // lower case is not what the encoder writes
}

using Encoder = void (*)(const char*, char*, size_t);

// Runs enc into a block of exactly cap bytes; returns the text written.
std::string encodeWithCap(Encoder enc, const std::string& source, size_t cap) {
    if (cap == 0) {
        // Nothing may be written at all.
        unsigned char guard = 0xA5;
        enc(source.c_str(), reinterpret_cast<char*>(&guard), 0);
        FUZZ_CHECK(guard == 0xA5);
        return std::string();
    }
    char* out = static_cast<char*>(std::malloc(cap));
    FUZZ_CHECK(out != nullptr);
    std::memset(out, 0xA5, cap);
    enc(source.c_str(), out, cap);
    FUZZ_CHECK(terminatedWithin(out, cap));
    std::string text(out);
    std::free(out);
    FUZZ_CHECK(text.size() <= cap - 1);
    return text;
}

// Walks the encoded text against the source: a byte that must be escaped
// appears as %XX, every other byte as itself. Returns how many source bytes
// the text stands for; the text must be exactly their encoding.
size_t matchEncoding(const std::string& source, const std::string& out, bool formValue) {
    size_t i = 0, j = 0;
    while (j < out.size()) {
        FUZZ_CHECK(i < source.size());  // never more than the source says
        const unsigned char c = static_cast<unsigned char>(source[i]);
        const bool mustEscape = formValue ? unsafeInForm(c) : c == ' ';
        if (mustEscape) {
            FUZZ_CHECK(j + 3 <= out.size());
            FUZZ_CHECK(out[j] == '%');
            const int hi = hexValue(out[j + 1]), lo = hexValue(out[j + 2]);
            FUZZ_CHECK(hi >= 0 && lo >= 0);
            FUZZ_CHECK(static_cast<unsigned char>(hi * 16 + lo) == c);
            j += 3;
        } else {
            FUZZ_CHECK(static_cast<unsigned char>(out[j]) == c);
            j += 1;
        }
        ++i;
    }
    return i;
}

void checkEncoder(Encoder enc, bool formValue, const std::string& source, size_t cap) {
    const std::string out = encodeWithCap(enc, source, cap);

    if (formValue) {
        // Only bytes that cannot reshape a form: printable, no blank, no
        // separator, and "%" only as the start of an escape.
        for (size_t j = 0; j < out.size(); ++j) {
            const unsigned char c = static_cast<unsigned char>(out[j]);
            FUZZ_CHECK(c > 0x20 && c < 0x7F);
            FUZZ_CHECK(c != '&' && c != '=' && c != '+' && c != '#');
        }
    } else {
        FUZZ_CHECK(out.find(' ') == std::string::npos);
    }

    // The text is the encoding of a prefix of the source...
    const size_t taken = matchEncoding(source, out, formValue);
    // ...and the longest one that fits: the next character, or its whole
    // escape, would not have fitted before the terminator.
    if (cap > 0 && taken < source.size()) {
        const unsigned char next = static_cast<unsigned char>(source[taken]);
        const bool esc = formValue ? unsafeInForm(next) : next == ' ';
        FUZZ_CHECK(out.size() + (esc ? 3 : 1) > cap - 1);
    }

    // With room for everything the whole source comes back, and the cut text
    // is a prefix of the whole one.
    const std::string whole = encodeWithCap(enc, source, 3 * source.size() + 1);
    FUZZ_CHECK(matchEncoding(source, whole, formValue) == source.size());
    FUZZ_CHECK(whole.compare(0, out.size(), out) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    // Two bytes of capacity (0 to 1023), the rest is the source text.
    const size_t cap = ((static_cast<size_t>(data[0]) << 8) | data[1]) % 1024;
    const std::string source = fuzzsupport::asText(data + 2, size - 2).c_str();

    checkEncoder(encodeSpace, false, source, cap);
    checkEncoder(encodeFormValue, true, source, cap);
    return 0;
}
