/*
 * Checks by recursive descent whether a text is one complete JSON object, without storing any of
 * it. One cursor moves forward through the text: the value routine picks a rule by the next
 * character, and the rule for objects and arrays calls it again for their contents. A rule that
 * succeeds leaves the cursor just past what it matched; a failure goes straight up to the caller,
 * and the cursor is not used again.
 */
#include "pushService/jsonSyntax.h"

#include <cctype>
#include <cstring>

namespace {

class JsonSyntax {
public:
    // The text is read in place, so it must be non-null, zero-terminated and outlive this object.
    explicit JsonSyntax(const char* text) : p_(text) {}
    bool wholeObject() {
        space();
        if (*p_ != '{' || !value(0)) return false;
        space();
        return *p_ == '\0';
    }

private:
    // Bounds the recursion and so the stack use: the top object has depth 0, a value at depth 64
    // still passes and one at 65 is refused.
    static constexpr int kMaxDepth = 64;
    static bool digit(char c) { return c >= '0' && c <= '9'; }
    void space() {
        while (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r') ++p_;
    }
    // What follows the word is not checked here: in [truex] the word matches, then members refuses
    // the x.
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
                // Stops on the last hex digit, since the loop's own step moves past it.
                p_ += 4;
            } else if (*p_ == '\0' || !std::strchr("\"\\/bfnrt", *p_)) {
                // The zero is tested apart because strchr would find it as the list's terminator.
                return false;
            }
        }
        ++p_;
        return true;
    }
    bool number() {
        if (*p_ == '-') ++p_;
        if (*p_ == '0') {
            // A leading zero ends the integer part, so in [01] the 1 is left over and members
            // refuses it.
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
    // Entered with the cursor on the opening bracket; named selects the object form, with a key
    // and colon before each value.
    bool members(int depth, char close, bool named) {
        ++p_;
        space();
        if (*p_ == close) {
            ++p_;
            return true;
        }
        for (;;) {
            space();
            if (named) {
                if (!string()) return false;
                space();
                if (*p_ != ':') return false;
                ++p_;
            }
            if (!value(depth + 1)) return false;
            space();
            if (*p_ == ',') {
                ++p_;
                // Another member must follow a comma, so [1,] fails when value meets the bracket.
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
    const char* p_;
};

}  // namespace

bool jsonWholeObject(const char* text) { return JsonSyntax(text).wholeObject(); }
