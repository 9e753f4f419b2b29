// A small JSON string lookup and JSON string escaping.
#include "pushService/jwt.h"
#include "function/textTools.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <openssl/crypto.h>

namespace {
constexpr size_t kPatternSize = 256;   // quoted key, terminator included
constexpr size_t kValueSize = 8192;    // collected value, terminator included
}

// Finds the first occurrence of "key" (quotes included, so "private_key" does
// not match "private_key_id"), takes the first colon after it, skips spaces
// and tabs, and reads the string value that must follow, resolving escapes.
// Not a JSON parser: nesting is ignored and only string values can be read.
char* json_get_string(const char* json, const char* key) {
    if (!json || !key) return nullptr;

    char pattern[kPatternSize];
    formatCut(pattern, sizeof pattern, "\"%s\"", key);

    const char* p = std::strstr(json, pattern);
    if (!p) return nullptr;
    p = std::strchr(p, ':');
    if (!p) return nullptr;
    ++p;
    while (*p == ' ' || *p == '\t') ++p;
    if (*p != '"') return nullptr;
    ++p;

    // The value may be a private key: the working copy is wiped afterwards.
    char value[kValueSize];
    size_t n = 0;
    while (*p && *p != '"' && n < kValueSize - 1) {
        char c = *p++;
        if (c == '\\' && *p) {
            char e = *p++;
            switch (e) {
                case 'n': c = '\n'; break;
                case 't': c = '\t'; break;
                case 'r': c = '\r'; break;
                default: c = e; break;  // \\ \" \/ and any other stand for themselves
            }
        }
        value[n++] = c;
    }

    char* out = static_cast<char*>(std::malloc(n + 1));
    if (out) {
        std::memcpy(out, value, n);
        out[n] = '\0';
    }
    OPENSSL_cleanse(value, n);
    return out;
}

// Writes value as the inside of a JSON string: quote, backslash and control
// characters are escaped, everything else is copied unchanged. An escape that
// does not fit whole is left out, so a cut never leaves a lone backslash.
void jsonEscape(const char* value, char* out, unsigned long cap) {
    if (!out || cap == 0) return;
    size_t n = 0;
    const size_t limit = cap - 1;
    for (const char* p = value ? value : ""; *p; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        char esc[7];
        size_t len;
        switch (c) {
            case '"': std::memcpy(esc, "\\\"", 2); len = 2; break;
            case '\\': std::memcpy(esc, "\\\\", 2); len = 2; break;
            case '\n': std::memcpy(esc, "\\n", 2); len = 2; break;
            case '\r': std::memcpy(esc, "\\r", 2); len = 2; break;
            case '\t': std::memcpy(esc, "\\t", 2); len = 2; break;
            case '\b': std::memcpy(esc, "\\b", 2); len = 2; break;
            case '\f': std::memcpy(esc, "\\f", 2); len = 2; break;
            default:
                if (c < 0x20) {
                    formatCut(esc, sizeof esc, "\\u%04x", c);
                    len = 6;
                } else {
                    esc[0] = static_cast<char>(c);
                    len = 1;
                }
        }
        if (n + len > limit) break;
        std::memcpy(out + n, esc, len);
        n += len;
    }
    out[n] = '\0';
}
