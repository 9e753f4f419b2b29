// A small JSON string lookup and JSON string escaping.
#include "pushService/jwt.h"
#include "function/textTools.h"
#include "pushService/jsonSyntax.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <openssl/crypto.h>

namespace {
constexpr size_t kKeyMax = 253;        // longest key name looked up
constexpr size_t kValueSize = 8192;    // collected value, terminator included
}

// The string value of the top-level member key of the JSON object json,
// its escapes resolved: a token reply or a service-account document is read
// by its own members only, so a member of that name nested in another value,
// or a key standing inside a text, is never taken for it. None when json is
// not a whole JSON object, has no such member, or its value is not a string.
char* json_get_string(const char* json, const char* key) {
    if (!json || !key || std::strlen(key) > kKeyMax) return nullptr;
    const char* at = jsonTopMember(json, key);
    if (!at || *at != '"') return nullptr;

    // The value may be a private key: the working copy is wiped afterwards.
    char value[kValueSize];
    const long n = jsonDecodeString(at, value, sizeof value);
    char* out = n < 0 ? nullptr : static_cast<char*>(std::malloc(static_cast<size_t>(n) + 1));
    if (out) std::memcpy(out, value, static_cast<size_t>(n) + 1);
    OPENSSL_cleanse(value, sizeof value);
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
