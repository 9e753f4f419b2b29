// The status file's JSON read back, for the status command.
#include "vexlon/statusJson.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace {

constexpr int kJsonMaxDepth = 16;

class JsonParser {
public:
    explicit JsonParser(const std::string& s) : p_(s.c_str()), end_(s.c_str() + s.size()) {}

    bool document(Json& out) {
        if (!value(out, 0)) return false;
        blanks();
        return p_ == end_;
    }

private:
    void blanks() {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
    }
    bool literal(const char* word) {
        const size_t n = std::strlen(word);
        if (static_cast<size_t>(end_ - p_) < n || std::strncmp(p_, word, n) != 0) return false;
        p_ += n;
        return true;
    }
    bool string(std::string& out) {
        if (p_ >= end_ || *p_ != '"') return false;
        ++p_;
        while (p_ < end_ && *p_ != '"') {
            const unsigned char c = static_cast<unsigned char>(*p_++);
            if (c < 0x20) return false;
            if (c != '\\') {
                out += static_cast<char>(c);
                continue;
            }
            if (p_ >= end_) return false;
            const char e = *p_++;
            switch (e) {
                case '"': case '\\': case '/': out += e; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': {
                    if (end_ - p_ < 4) return false;
                    unsigned code = 0;
                    for (int i = 0; i < 4; ++i) {
                        const char h = *p_++;
                        code <<= 4;
                        if (h >= '0' && h <= '9') code |= static_cast<unsigned>(h - '0');
                        else if (h >= 'a' && h <= 'f') code |= static_cast<unsigned>(h - 'a' + 10);
                        else if (h >= 'A' && h <= 'F') code |= static_cast<unsigned>(h - 'A' + 10);
                        else return false;
                    }
                    // Shown to a person: anything beyond ASCII as a question mark.
                    out += code >= 0x20 && code < 0x7f ? static_cast<char>(code) : '?';
                    break;
                }
                default: return false;
            }
        }
        if (p_ >= end_) return false;
        ++p_;
        return true;
    }
    bool value(Json& out, int depth) {
        if (depth > kJsonMaxDepth) return false;
        blanks();
        if (p_ >= end_) return false;
        switch (*p_) {
            case '{': {
                ++p_;
                out.type = Json::Object;
                blanks();
                if (p_ < end_ && *p_ == '}') return ++p_, true;
                for (;;) {
                    blanks();
                    Json m;
                    if (!string(m.name)) return false;
                    blanks();
                    if (p_ >= end_ || *p_++ != ':') return false;
                    if (!value(m, depth + 1)) return false;
                    out.members.push_back(std::move(m));
                    blanks();
                    if (p_ < end_ && *p_ == ',') { ++p_; continue; }
                    if (p_ < end_ && *p_ == '}') return ++p_, true;
                    return false;
                }
            }
            case '[': {
                ++p_;
                out.type = Json::Array;
                blanks();
                if (p_ < end_ && *p_ == ']') return ++p_, true;
                for (;;) {
                    Json item;
                    if (!value(item, depth + 1)) return false;
                    out.items.push_back(std::move(item));
                    blanks();
                    if (p_ < end_ && *p_ == ',') { ++p_; continue; }
                    if (p_ < end_ && *p_ == ']') return ++p_, true;
                    return false;
                }
            }
            case '"': out.type = Json::String; return string(out.text);
            case 't': out.type = Json::Bool; out.flag = true; return literal("true");
            case 'f': out.type = Json::Bool; return literal("false");
            case 'n': out.type = Json::Null; return literal("null");
            default: {
                std::string digits;
                while (p_ < end_ && std::strchr("+-0123456789.eE", *p_)) digits += *p_++;
                if (digits.empty()) return false;
                char* stop = nullptr;
                out.type = Json::Number;
                out.number = std::strtod(digits.c_str(), &stop);
                return stop && *stop == '\0' && std::isfinite(out.number);
            }
        }
    }

    const char* p_;
    const char* end_;
};

}  // namespace

bool parseStatusJson(const std::string& text, Json& out) { return JsonParser(text).document(out); }
