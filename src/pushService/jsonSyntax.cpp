#include "pushService/jsonSyntax.h"

#include <cctype>
#include <cstring>

namespace {

class JsonSyntax {
public:
    // With a key, the value of the first top-level member of that name is
    // noted in found().
    explicit JsonSyntax(const char* text, const char* key = nullptr) : p_(text), key_(key) {}
    const char* found() const { return found_; }
    bool wholeObject() {
        space();
        if (*p_ != '{' || !value(0)) return false;
        space();
        return *p_ == '\0';
    }

private:
    static constexpr int kMaxDepth = 64;
    static bool digit(char c) { return c >= '0' && c <= '9'; }
    void space() {
        while (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r') ++p_;
    }
    bool literal(const char* word) {
        const size_t n = std::strlen(word);
        if (std::strncmp(p_, word, n) != 0) return false;
        p_ += n;
        return true;
    }
    bool string() {
        if (*p_ != '"') return false;
        for (++p_; *p_ != '"'; ++p_) {
            const unsigned char c = static_cast<unsigned char>(*p_);
            if (c < 0x20) return false;  // the terminator included
            if (c != '\\') continue;
            ++p_;
            if (*p_ == 'u') {
                for (int i = 1; i <= 4; ++i)
                    if (!std::isxdigit(static_cast<unsigned char>(p_[i]))) return false;
                p_ += 4;
            } else if (*p_ == '\0' || !std::strchr("\"\\/bfnrt", *p_)) {
                return false;
            }
        }
        ++p_;
        return true;
    }
    bool number() {
        if (*p_ == '-') ++p_;
        if (*p_ == '0') {
            ++p_;
        } else if (digit(*p_)) {
            while (digit(*p_)) ++p_;
        } else {
            return false;
        }
        if (*p_ == '.') {
            ++p_;
            if (!digit(*p_)) return false;
            while (digit(*p_)) ++p_;
        }
        if (*p_ == 'e' || *p_ == 'E') {
            ++p_;
            if (*p_ == '+' || *p_ == '-') ++p_;
            if (!digit(*p_)) return false;
            while (digit(*p_)) ++p_;
        }
        return true;
    }
    bool members(int depth, char close, bool named) {
        ++p_;
        space();
        if (*p_ == close) {
            ++p_;
            return true;
        }
        for (;;) {
            space();
            const char* name = p_;
            if (named) {
                if (!string()) return false;
                space();
                if (*p_ != ':') return false;
                ++p_;
                space();
                if (depth == 0 && key_ && !found_ && nameIs(name)) found_ = p_;
            }
            if (!value(depth + 1)) return false;
            space();
            if (*p_ == ',') {
                ++p_;
                continue;
            }
            if (*p_ != close) return false;
            ++p_;
            return true;
        }
    }
    bool value(int depth) {
        if (depth > kMaxDepth) return false;
        space();
        switch (*p_) {
            case '{': return members(depth, '}', true);
            case '[': return members(depth, ']', false);
            case '"': return string();
            case 't': return literal("true");
            case 'f': return literal("false");
            case 'n': return literal("null");
            default: return number();
        }
    }
    // True when the checked string literal at name spells key_.
    bool nameIs(const char* name) const {
        char decoded[256];
        const long n = jsonDecodeString(name, decoded, sizeof decoded);
        return n >= 0 && static_cast<size_t>(n) == std::strlen(key_) && std::memcmp(decoded, key_, n) == 0;
    }
    const char* p_;
    const char* key_;
    const char* found_ = nullptr;
};

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

unsigned hex4(const char* p) {
    unsigned v = 0;
    for (int i = 0; i < 4; ++i) v = v << 4 | static_cast<unsigned>(hexValue(p[i]));
    return v;
}

// The UTF-8 form of code point cp (at most U+10FFFF) in out; its length.
size_t utf8Of(unsigned cp, char* out) {
    if (cp < 0x80) {
        out[0] = static_cast<char>(cp);
        return 1;
    }
    if (cp < 0x800) {
        out[0] = static_cast<char>(0xC0 | cp >> 6);
        out[1] = static_cast<char>(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        out[0] = static_cast<char>(0xE0 | cp >> 12);
        out[1] = static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        out[2] = static_cast<char>(0x80 | (cp & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | cp >> 18);
    out[1] = static_cast<char>(0x80 | (cp >> 12 & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out[3] = static_cast<char>(0x80 | (cp & 0x3F));
    return 4;
}

}  // namespace

const char* jsonTopMember(const char* text, const char* key) {
    if (!text || !key) return nullptr;
    JsonSyntax syntax(text, key);
    return syntax.wholeObject() ? syntax.found() : nullptr;
}

long jsonDecodeString(const char* quote, char* out, size_t cap) {
    if (!quote || *quote != '"' || !out || cap == 0) return -1;
    size_t n = 0;
    for (const char* p = quote + 1; *p && *p != '"';) {
        char piece[4];
        size_t len = 1;
        if (*p != '\\') {
            piece[0] = *p++;
        } else if (p[1] == 'u') {
            unsigned cp = hex4(p + 2);
            p += 6;
            if (cp >= 0xD800 && cp <= 0xDBFF && p[0] == '\\' && p[1] == 'u') {
                const unsigned low = hex4(p + 2);
                if (low >= 0xDC00 && low <= 0xDFFF) {
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    p += 6;
                }
            }
            if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
            if (cp == 0) return -1;
            len = utf8Of(cp, piece);
        } else {
            const char e = p[1];
            p += 2;
            piece[0] = e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e == 'b' ? '\b' : e == 'f' ? '\f' : e;
        }
        if (n + len > cap - 1) break;
        std::memcpy(out + n, piece, len);
        n += len;
    }
    out[n] = '\0';
    return static_cast<long>(n);
}

bool jsonWholeObject(const char* text) { return JsonSyntax(text).wholeObject(); }
