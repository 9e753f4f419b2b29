#include "function/peerText.h"

#include <cstdio>

namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

}  // namespace

size_t utf8SequenceLength(const unsigned char* p, size_t left) {
    if (!p || left == 0) return 0;
    const unsigned char c = p[0];
    if (c < 0x80) return 1;
    // The allowed range of the second byte narrows for E0, ED, F0 and F4,
    // which is what rules out overlong forms, surrogates and values above U+10FFFF.
    size_t length;
    unsigned char low = 0x80, high = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        length = 3;
        if (c == 0xE0) low = 0xA0;
        if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        length = 4;
        if (c == 0xF0) low = 0x90;
        if (c == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (left < length) return 0;
    for (size_t i = 1; i < length; ++i) {
        if (p[i] < low || p[i] > high) return 0;
        low = 0x80;
        high = 0xBF;
    }
    return length;
}

std::string utf8Checked(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    for (size_t i = 0; i < text.size();) {
        const size_t n = utf8SequenceLength(bytes + i, text.size() - i);
        if (n == 0) {
            out += kReplacement;
            ++i;
        } else {
            out.append(text, i, n);
            i += n;
        }
    }
    return out;
}

std::string shownText(const std::string& text) {
    const std::string checked = utf8Checked(text);
    std::string out;
    out.reserve(checked.size());
    for (size_t i = 0; i < checked.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(checked[i]);
        char esc[8];
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7F) {
            std::snprintf(esc, sizeof esc, "\\x%02x", c);
            out += esc;
        } else if (c == 0xC2 && i + 1 < checked.size() && static_cast<unsigned char>(checked[i + 1]) <= 0x9F) {
            // U+0080-U+009F: C1 controls, which some terminals obey.
            std::snprintf(esc, sizeof esc, "\\u%04x", static_cast<unsigned char>(checked[++i]));
            out += esc;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}
