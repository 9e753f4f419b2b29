// JSON string lookup json_get_string over any document text and key: only a
// whole object's own members are read; and jsonEscape, whose output must
// read back through the lookup.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "pushService/jsonSyntax.h"
#include "pushService/jwt.h"

namespace {

constexpr size_t kValueMax = 8191;  // characters a lookup collects at most
constexpr size_t kKeyMax = 253;     // longest key name the lookup supports

const char* const kKeys[] = {"project_id", "client_email", "private_key", "access_token"};

// The lookup reads the document's own members only: a value comes only
// from a whole JSON object, and the same document nested as a member's value
// lends its members to nobody.
void checkLookup(const std::string& json, const std::string& key) {
    char* got = json_get_string(json.c_str(), key.c_str());
    if (got) FUZZ_CHECK(std::strlen(got) <= kValueMax);
    if (got) FUZZ_CHECK(jsonWholeObject(json.c_str()));
    std::free(got);
    if (key.size() > kKeyMax || key == "wrap" || !jsonWholeObject(json.c_str())) return;
    const std::string quotedKey = "\"" + key + "\"";
    char* nested = json_get_string(("{\"wrap\": " + json + "}").c_str(), key.c_str());
    FUZZ_CHECK(nested == nullptr);
    std::free(nested);
    bool plainKey = true;
    for (unsigned char c : key) plainKey = plainKey && c >= 0x20 && c != '"' && c != '\\';
    if (!plainKey) return;
    char* top = json_get_string(("{\"wrap\": " + json + ", " + quotedKey + ": \"top\"}").c_str(), key.c_str());
    FUZZ_CHECK(top != nullptr && std::strcmp(top, "top") == 0);
    std::free(top);
}

// jsonEscape into exactly cap bytes: terminated, never a cut escape, and for
// texts the lookup can read back (no control bytes but \n \t \r), the
// escaped text read back gives a prefix of the value.
void checkEscape(const std::string& value, size_t cap) {
    char* out = static_cast<char*>(std::malloc(cap ? cap : 1));
    FUZZ_CHECK(out != nullptr);
    std::memset(out, 0xA5, cap ? cap : 1);
    jsonEscape(value.c_str(), out, cap);
    if (cap == 0) {
        FUZZ_CHECK(static_cast<unsigned char>(out[0]) == 0xA5);
        std::free(out);
        return;
    }
    FUZZ_CHECK(terminatedWithin(out, cap));
    const std::string escaped(out);
    std::free(out);
    FUZZ_CHECK(escaped.size() <= cap - 1);
    // No raw quote or control byte, and every backslash starts a whole escape.
    for (size_t i = 0; i < escaped.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(escaped[i]);
        FUZZ_CHECK(c >= 0x20 && c != '"');
        if (c == '\\') {
            FUZZ_CHECK(i + 1 < escaped.size());
            const char e = escaped[i + 1];
            FUZZ_CHECK(std::strchr("\"\\nrtbfu", e) != nullptr);
            if (e == 'u') {
                FUZZ_CHECK(i + 5 < escaped.size());
                i += 4;
            }
            ++i;
        }
    }
    // Every escape reads back; only the lookup's own cut can shorten it.
    if (escaped.size() > kValueMax) return;
    char* back = json_get_string(("{\"v\": \"" + escaped + "\"}").c_str(), "v");
    FUZZ_CHECK(back != nullptr);
    FUZZ_CHECK(value.compare(0, std::strlen(back), back) == 0);
    // The longest escape is 6 bytes: with that much room left nothing was cut.
    if (escaped.size() + 6 <= cap - 1) FUZZ_CHECK(value == back);
    std::free(back);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    // First byte: which key (one of the callers' keys, or a key from the
    // input up to the first line feed). Second byte: escape capacity.
    const std::string rest = fuzzsupport::asText(data + 2, size - 2).c_str();
    std::string key, json;
    const unsigned pick = data[0] % 5;
    if (pick < 4) {
        key = kKeys[pick];
        json = rest;
    } else {
        const size_t lf = rest.find('\n');
        key = rest.substr(0, lf);
        json = lf == std::string::npos ? std::string() : rest.substr(lf + 1);
    }
    checkLookup(json, key);

    // The value the lookup gave (or the text itself) through the escaper.
    char* value = json_get_string(json.c_str(), key.c_str());
    const std::string toEscape = value ? value : json.substr(0, 4096);
    std::free(value);
    checkEscape(toEscape, static_cast<size_t>(data[1]) * 33);
    return 0;
}
