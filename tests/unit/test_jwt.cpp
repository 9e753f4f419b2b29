// JSON lookup, JSON escaping, base64url and the RS256 assertion.
#include <gtest/gtest.h>

#include <openssl/ec.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "push_fixtures.h"
#include "pushService/heapText.h"
#include "pushService/jwt.h"
#include "function/config.h"

using namespace pushtest;

namespace {

// Copies the result into a std::string before the text_ptr goes out of scope, and keeps a null
// return (nullopt) apart from an empty string. The cases need that difference: `"k": ""` must give
// "", while `"k": null` must give nothing.
std::optional<std::string> lookup(const std::string& json, const char* key) {
    text_ptr v(json_get_string(json.c_str(), key));
    if (!v) return std::nullopt;
    return std::string(v.get());
}

// A `want` of nullopt stands for a null return, which covers a missing key as well as a key whose
// value is not a string.
struct LookupCase {
    const char* name;
    std::string json;
    const char* key;
    std::optional<std::string> want;
};

TEST(JsonGetString, ScannerCases) {
    const std::vector<LookupCase> cases = {
        {"key id before key", R"({"private_key_id": "abc123", "private_key": "THEKEY"})", "private_key",
         "THEKEY"},
        {"key id alone is not the key", R"({"private_key_id": "abc123"})", "private_key", std::nullopt},
        {"line feed escapes", R"({"k": "-----BEGIN-----\nAAAA\n-----END-----\n"})", "k",
         "-----BEGIN-----\nAAAA\n-----END-----\n"},
        {"tab, cr and backslash escapes", R"({"k": "a\tb\rc\\d"})", "k", "a\tb\rc\\d"},
        {"escaped quote", R"({"k": "say \"hi\" now", "x": "y"})", "k", "say \"hi\" now"},
        {"colon then line feed", "{\"k\":\n\"v\"}", "k", "v"},
        {"colon then carriage return", "{\"k\":\r\n\"v\"}", "k", "v"},
        {"spaces and tabs after colon", "{\"k\" : \t \t\"v\"}", "k", "v"},
        {"no space at all", R"({"k":"v"})", "k", "v"},
        {"number value", R"({"k": 42, "j": "s"})", "k", std::nullopt},
        {"true value", R"({"k": true})", "k", std::nullopt},
        {"object value", R"({"k": {"x": "y"}})", "k", std::nullopt},
        {"null value", R"({"k": null})", "k", std::nullopt},
        {"empty string", R"({"k": "", "j": "x"})", "k", ""},
        {"missing key", R"({"a": "b"})", "k", std::nullopt},
        {"no colon after key", R"({"a": "b", "k")", "k", std::nullopt},
        // Only the document's own members count: a key inside a text or a
        // member of a nested object is not the member.
        {"key inside a value is not the member", R"({"name": "k", "other": "zzz", "k": "real"})", "k", "real"},
        {"nested member is not the member", R"({"data": {"k": "inner"}, "k": "outer"})", "k", "outer"},
        {"nested member alone", R"({"error": {"access_token": "X"}})", "access_token", std::nullopt},
        {"key as a text before another member", R"({"error_description": "access_token", "hint": "Y"})",
         "access_token", std::nullopt},
        {"member inside an array", R"({"list": [{"k": "x"}]})", "k", std::nullopt},
        {"first of two top-level members", R"({"k": "one", "k": "two"})", "k", "one"},
        {"escaped member name", R"({"\u006b": "v"})", "k", "v"},
        {"unicode and slash escapes", R"({"k": "a\/b \u00e9 \ud83d\ude00 \b\f"})", "k",
         "a/b \xc3\xa9 \xf0\x9f\x98\x80 \b\f"},
        {"lone surrogate", R"({"k": "a\ud800b"})", "k", "a\xef\xbf\xbd" "b"},
        {"escaped zero byte", R"({"k": "a\u0000b"})", "k", std::nullopt},
        // Not a whole JSON object: nothing is read from it.
        {"trailing lone backslash", "{\"k\": \"abc\\", "k", std::nullopt},
        {"unterminated value", R"({"k": "abc)", "k", std::nullopt},
        {"cut document", R"({"k": "v", "j": )", "k", std::nullopt},
        {"text after the object", R"({"k": "v"} x)", "k", std::nullopt},
        {"array at the top", R"([{"k": "v"}])", "k", std::nullopt},
        {"access token reply", R"({"access_token": "ya29.c.Kp6B", "expires_in": 3599})", "access_token",
         "ya29.c.Kp6B"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lookup(c.json, c.key), c.want) << c.name;
    }
}

TEST(JsonGetString, LongValuesAndKeys) {
    // The collected value stops at 8191 characters.
    const std::string longValue(10000, 'a');
    // A value that is too long is cut, not refused: 10000 characters go in and the first 8191 must
    // come back.
    auto v = lookup("{\"k\": \"" + longValue + "\"}", "k");
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, std::string(8191, 'a'));

    // The longest key name that fits the quoted pattern.
    const std::string key(253, 'q');
    // 253 characters plus the two quotes and a terminating NUL make 256 bytes.
    EXPECT_EQ(lookup("{\"" + key + "\": \"found\"}", key.c_str()), "found");

    EXPECT_EQ(json_get_string(nullptr, "k"), nullptr);
    EXPECT_EQ(json_get_string("{}", nullptr), nullptr);
}

// `want` is the escaped body alone; jsonEscape does not add the surrounding quotes, so callers
// place them.
struct EscapeCase {
    const char* name;
    std::string in;
    std::string want;
};

TEST(JsonEscape, Cases) {
    const std::vector<EscapeCase> cases = {
        {"plain text unchanged", "01012345678 Black List", "01012345678 Black List"},
        {"utf-8 unchanged", "\xeb\xac\xb8\xec\x97\xb4\xeb\xa6\xbc(\xec\x88\x98\xeb\x8f\x99)",
         "\xeb\xac\xb8\xec\x97\xb4\xeb\xa6\xbc(\xec\x88\x98\xeb\x8f\x99)"},
        {"quote", "a\"b", "a\\\"b"},
        {"backslash", "a\\b", "a\\\\b"},
        {"line controls", "a\nb\rc\td", "a\\nb\\rc\\td"},
        {"other controls", std::string("\x01\x1f\b\f", 4), "\\u0001\\u001f\\b\\f"},
        {"empty", "", ""},
    };
    for (const auto& c : cases) {
        char out[256];
        jsonEscape(c.in.c_str(), out, sizeof out);
        EXPECT_EQ(std::string(out), c.want) << c.name;
    }
}

TEST(JsonEscape, CutNeverSplitsAnEscape) {
    char out[8];
    // The filler makes a missing terminator visible, because the comparison would run on into the
    // x's.
    std::memset(out, 'x', sizeof out);
    jsonEscape("ab\"cd", out, 4);  // room for 3: "ab" fits, the 2-byte escape does not
    EXPECT_STREQ(out, "ab");
    // The size counts the terminating NUL, so 4 leaves room for three characters.
    jsonEscape("abcdefgh", out, 4);
    EXPECT_STREQ(out, "abc");
    // Size 6 leaves five characters, one short of the escape, so nothing of it may be written.
    jsonEscape("\x01", out, 6);  // \u0001 needs 6 characters
    EXPECT_STREQ(out, "");
    jsonEscape("anything", out, 1);
    EXPECT_STREQ(out, "");
    // The previous call left a NUL here, so without this marker a terminator written at size 0
    // would go unnoticed.
    out[0] = 'z';
    jsonEscape("anything", out, 0);  // no room at all: untouched
    EXPECT_EQ(out[0], 'z');
    jsonEscape(nullptr, out, sizeof out);
    EXPECT_STREQ(out, "");
}

TEST(JsonEscape, RoundTripsThroughTheScanner) {
    const std::vector<std::string> values = {"quote\" inside", "back\\slash", "\\\"", "tail\\",
                                             "lines\nand\ttabs\r", "\"", ""};
    for (const auto& v : values) {
        char escaped[256];
        jsonEscape(v.c_str(), escaped, sizeof escaped);
        // The second member shows that the escaped value ends where it should. With "tail\" the
        // text is "tail\\", and its closing quote must not be taken for an escaped one.
        const std::string doc = std::string("{\"k\": \"") + escaped + "\", \"after\": \"x\"}";
        EXPECT_EQ(lookup(doc, "k"), v) << doc;
        EXPECT_EQ(lookup(doc, "after"), "x") << doc;
    }
}

// Passes the length explicitly, so bytes after a NUL are encoded too. A null result is recorded as
// a failure even for empty input, which must give an empty string; the test then goes on with "".
std::string encodeUrl(const std::string& bytes) {
    text_ptr out(base64url_encode(reinterpret_cast<const unsigned char*>(bytes.data()),
                                  static_cast<int>(bytes.size())));
    EXPECT_TRUE(out);
    return out ? std::string(out.get()) : std::string();
}

// OpenSSL's plain base64, translated to the URL alphabet and without padding.
std::string referenceUrl(const std::string& bytes) {
    // EVP_EncodeBlock writes four characters for each started group of three bytes, plus a NUL.
    // For 4 bytes that is 8 + 1 = 9, and the formula gives 4 / 3 * 4 + 5 = 9.
    std::vector<unsigned char> buf(bytes.size() / 3 * 4 + 5);
    int n = EVP_EncodeBlock(buf.data(), reinterpret_cast<const unsigned char*>(bytes.data()),
                            static_cast<int>(bytes.size()));
    std::string s(reinterpret_cast<char*>(buf.data()), static_cast<size_t>(n));
    for (char& c : s) {
        if (c == '+') c = '-';
        if (c == '/') c = '_';
    }
    // Without padding, find returns npos and substr keeps the whole string; "Zg==" becomes "Zg".
    return s.substr(0, s.find('='));
}

TEST(Base64Url, ShortInputs) {
    // The bytes fb ff split into the six-bit values 62, 63 and 60, giving "-_8", so both
    // characters special to the URL alphabet appear. The single NUL needs its explicit length, or
    // the string would be empty.
    const struct {
        std::string in;
        std::string want;
    } cases[] = {
        {"", ""},           {"f", "Zg"},           {"fo", "Zm8"},  {"foo", "Zm9v"},
        {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"},  {"\xfb\xff", "-_8"},
        {std::string("\0", 1), "AA"},              {"\xff\xff\xff", "____"},
    };
    for (const auto& c : cases) EXPECT_EQ(encodeUrl(c.in), c.want) << c.in.size() << " bytes";

    // Indexed by input length: a remainder of one byte adds two characters and a remainder of two
    // adds three, as no padding is written.
    const size_t lengths[] = {0, 2, 3, 4, 6, 7};
    for (int n = 0; n <= 5; ++n)
        EXPECT_EQ(encodeUrl(std::string(static_cast<size_t>(n), '\xfe')).size(), lengths[n]);

    EXPECT_EQ(base64url_encode(nullptr, -1), nullptr);
}

TEST(Base64Url, RandomBlocksMatchOpenSsl) {
    // The fixed seed gives the same bytes on every run, so a failure can be repeated.
    std::mt19937 rng(20260529);
    std::vector<size_t> sizes;
    // Every length from 0 to 69 passes through each remainder modulo 3 many times.
    for (size_t n = 0; n < 70; ++n) sizes.push_back(n);
    for (size_t n : {255u, 256u, 257u, 1000u, 4096u, 10001u}) sizes.push_back(n);
    for (size_t n : sizes) {
        std::string bytes(n, '\0');
        for (char& c : bytes) c = static_cast<char>(rng());
        const std::string got = encodeUrl(bytes);
        EXPECT_EQ(got, referenceUrl(bytes)) << n << " bytes";
        EXPECT_EQ(got.find_first_of("+/=\n\r"), std::string::npos) << n << " bytes";
        // This is n * 4 / 3 rounded up: 1 byte gives 6 / 3 = 2, 2 bytes give 10 / 3 = 3, 3 bytes
        // give 14 / 3 = 4.
        EXPECT_EQ(got.size(), (n * 4 + 2) / 3) << n << " bytes";
    }
}

// Points the global config at a fixed token URL for each test and puts the whole config back
// afterwards, also when an ASSERT ends the test early.
class Assertion : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = config;
        // The pattern in parse() expects exactly this URL as "aud", so the two must change
        // together.
        std::snprintf(config.tokenUrl, sizeof config.tokenUrl, "https://127.0.0.1:4443/token");
    }
    void TearDown() override { config = saved_; }
    DeviceConfig saved_;
};

// `iss` keeps its JSON escapes as they stand in the claim set, while `header` and `claims` are the
// base64url-decoded texts.
struct Parsed {
    std::string header, claims;
    long long iat = 0, exp = 0;
    std::string iss;
};

// Decodes and checks the shape of the claim set; the member order is fixed.
bool parse(const std::string& jwt, Parsed& p) {
    auto parts = splitDots(jwt);
    if (parts.size() != 3) return false;
    if (!base64urlDecode(parts[0], p.header) || !base64urlDecode(parts[1], p.claims)) return false;
    // The issuer group takes a backslash together with the character after it, so an escaped quote
    // does not end the value. The `re` delimiter is needed because the pattern itself contains
    // `)"`.
    static const std::regex shape(
        R"re(^\{"iss":"((?:[^"\\]|\\.)*)","scope":"https://www\.googleapis\.com/auth/firebase\.messaging",)re"
        R"re("aud":"https://127\.0\.0\.1:4443/token","iat":([0-9]+),"exp":([0-9]+)\}$)re");
    // The matches point into p.claims, which must stay unchanged until they have been read.
    std::smatch m;
    // p.claims is already filled when the shape does not match, so callers can print it in their
    // failure message.
    if (!std::regex_match(p.claims, m, shape)) return false;
    p.iss = m[1];
    p.iat = std::stoll(m[2]);
    p.exp = std::stoll(m[3]);
    return true;
}

TEST_F(Assertion, SignedWithTheKeyAndShapedAsRequired) {
    const std::string pem = pemOf(rsaKey());
    // The clock is read on both sides of the call, so "iat" can be checked against a range instead
    // of one exact second.
    const long long before = static_cast<long long>(std::time(nullptr));
    text_ptr jwt(create_jwt_from_string(pem.c_str(), "pusher@vexlon-test.iam.example"));
    const long long after = static_cast<long long>(std::time(nullptr));
    ASSERT_TRUE(jwt);
    const std::string s(jwt.get());

    EXPECT_EQ(s.find_first_of("+/= \n"), std::string::npos);
    EXPECT_TRUE(verifyAssertion(s, rsaKey()));

    Parsed p;
    ASSERT_TRUE(parse(s, p)) << p.claims;
    EXPECT_EQ(p.header, "{\"alg\":\"RS256\",\"typ\":\"JWT\"}");
    EXPECT_EQ(p.iss, "pusher@vexlon-test.iam.example");
    EXPECT_GE(p.iat, before);
    EXPECT_LE(p.iat, after);
    EXPECT_EQ(p.exp - p.iat, 3600);

    // A changed claim set no longer matches the signature.
    auto parts = splitDots(s);
    // The added space leaves the claims equivalent as JSON but changes the signed bytes, while the
    // old signature is kept.
    std::string forged = parts[0] + "." + encodeUrl(p.claims + " ") + "." + parts[2];
    EXPECT_FALSE(verifyAssertion(forged, rsaKey()));
    // Nor does another key verify it.
    pkey_ptr other(EVP_RSA_gen(2048));
    EXPECT_FALSE(verifyAssertion(s, other.get()));
}

TEST_F(Assertion, IssuerIsEscaped) {
    const std::string pem = pemOf(rsaKey());
    // Put in unescaped, this issuer would close its own string and add a second "scope" member,
    // and its final backslash would swallow the closing quote.
    text_ptr jwt(create_jwt_from_string(pem.c_str(), "evil\",\"scope\":\"x\\"));
    ASSERT_TRUE(jwt);
    Parsed p;
    ASSERT_TRUE(parse(jwt.get(), p)) << p.claims;
    // parse() does not unescape, so each quote and backslash of the issuer appears here with a
    // backslash before it.
    EXPECT_EQ(p.iss, "evil\\\",\\\"scope\\\":\\\"x\\\\");
    EXPECT_TRUE(verifyAssertion(jwt.get(), rsaKey()));
}

TEST_F(Assertion, KeyFromServiceAccountDocument) {
    const std::string doc = accountDocument(pemOf(rsaKey()), "vexlon-test", "pusher@vexlon-test.iam.example");
    secret_ptr key(json_get_string(doc.c_str(), "private_key"));
    text_ptr email(json_get_string(doc.c_str(), "client_email"));
    ASSERT_TRUE(key && email);
    // The key must come back byte for byte, with real line feeds; a PEM text with its escapes left
    // in is refused, as UnusableKeysGiveNone shows.
    EXPECT_EQ(std::string(key.get()), pemOf(rsaKey()));
    text_ptr jwt(create_jwt_from_string(key.get(), email.get()));
    ASSERT_TRUE(jwt);
    EXPECT_TRUE(verifyAssertion(jwt.get(), rsaKey()));
}

TEST_F(Assertion, UnusableKeysGiveNone) {
    const std::string pem = pemOf(rsaKey());
    // A well-formed private key of the wrong type: RS256 needs an RSA key.
    pkey_ptr ec(EVP_EC_gen("P-256"));
    // The damaged body keeps its length, with four characters replaced by ones outside the base64
    // alphabet. The truncated key loses its second half and with it the END line.
    const std::vector<std::pair<const char*, std::string>> keys = {
        {"empty", ""},
        {"not pem", "this is not a key"},
        {"public key", publicPemOf(rsaKey())},
        {"truncated", pem.substr(0, pem.size() / 2)},
        {"body damaged", pem.substr(0, 100) + "!!!!" + pem.substr(104)},
        {"escapes left in", [&] {
             std::string s = pem;
             // Ends because the replacement, a backslash and the letter n, contains no line feed
             // for the next search to find.
             for (size_t i; (i = s.find('\n')) != std::string::npos;) s.replace(i, 1, "\\n");
             return s;
         }()},
        {"encrypted, no pass phrase", pemOf(rsaKey(), true)},
        {"not an RSA key", pemOf(ec.get())},
    };
    for (const auto& [name, key] : keys) {
        text_ptr jwt(create_jwt_from_string(key.c_str(), "pusher@vexlon-test.iam.example"));
        EXPECT_EQ(jwt.get(), nullptr) << name;
    }
    // Either argument being null gives null, even when the other is usable.
    EXPECT_EQ(create_jwt_from_string(nullptr, "a@b"), nullptr);
    EXPECT_EQ(create_jwt_from_string(pem.c_str(), nullptr), nullptr);
}

}  // namespace
