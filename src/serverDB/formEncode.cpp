#include "serverDB/formEncode.h"

namespace {

// Writes source into destination, escaping each byte for which escape() holds
// as %XX (a space always as "%20"); stops at the last whole character or escape
// that fits before the terminator.
template <class Escape>
void encodeInto(const char* source, char* destination, size_t cap, Escape escape) {
    if (!destination || cap == 0) return;
    destination[0] = '\0';
    if (!source) return;
    static const char hex[] = "0123456789ABCDEF";
    size_t out = 0;
    for (const char* p = source; *p; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        const bool esc = c == ' ' || escape(c);
        const size_t need = esc ? 3 : 1;
        if (out + need > cap - 1) break;
        if (esc) {
            destination[out++] = '%';
            destination[out++] = hex[c >> 4];
            destination[out++] = hex[c & 0x0F];
        } else {
            destination[out++] = static_cast<char>(c);
        }
    }
    destination[out] = '\0';
}

}  // namespace

void encodeSpace(const char* source, char* destination, size_t cap) {
    encodeInto(source, destination, cap, [](unsigned char) { return false; });
}

void encodeFormValue(const char* source, char* destination, size_t cap) {
    encodeInto(source, destination, cap, [](unsigned char c) {
        return c == '&' || c == '=' || c == '+' || c == '%' || c == '#' || c < 0x20 || c > 0x7E;
    });
}
