// Form encoding of the values sent to the management web service.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>

#include "serverDB/formEncode.h"

namespace {

// One call of an encoder. The capacity counts the terminating zero, so 4 leaves room for three
// characters, and it must stay below the 300 bytes of the buffer in expectEncodes.
struct EncodeCase {
    const char* name;
    const char* source;
    size_t cap;
    const char* expected;
};

void PrintTo(const EncodeCase& c, std::ostream* os) { *os << c.name; }

// Runs one encoder on the case into a buffer that shows a write past the capacity.
void expectEncodes(void (*encode)(const char*, char*, size_t), const EncodeCase& c) {
    char out[300];
    // Filling with a visible byte also exposes a missing terminator, since the comparison would
    // then run on into the X's.
    std::memset(out, 'X', sizeof out);
    encode(c.source, out, c.cap);
    EXPECT_STREQ(out, c.expected);
    // The first byte after the capacity must be untouched: "abcdef" with 4 puts "abc" and its zero
    // in bytes 0 to 3, and byte 4 is still X.
    EXPECT_EQ(out[c.cap], 'X') << "wrote past the capacity";
}

// An empty fixture of its own gives each encoder a separate table over the same case type.
class EncodeSpaceTest : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(EncodeSpaceTest, Encodes) { expectEncodes(encodeSpace, GetParam()); }

// An escape is written whole or not at all, and the output stops there. "ab%20" needs 5 bytes and
// the zero: capacity 5 gives "ab", 6 just fits, and 7 adds the "c".
INSTANTIATE_TEST_SUITE_P(
    Table, EncodeSpaceTest,
    ::testing::Values(
        EncodeCase{"OneSpace", "2026-05-29 17:00:00", 256, "2026-05-29%2017:00:00"},
        EncodeCase{"TwoSpacesInARow", "a  b", 256, "a%20%20b"},
        EncodeCase{"NoSpaces", "f1=0001&f2=Start", 256, "f1=0001&f2=Start"},
        EncodeCase{"EmptySource", "", 256, ""},
        EncodeCase{"NullSource", nullptr, 256, ""},
        EncodeCase{"OthersUnchanged", "+&%=#\xC3\xA9\x01", 256, "+&%=#\xC3\xA9\x01"},
        EncodeCase{"LeadingAndTrailing", " x ", 256, "%20x%20"},
        EncodeCase{"CutBeforeEscapeThatDoesNotFit", "ab cd", 5, "ab"},
        EncodeCase{"EscapeFillsExactly", "ab cd", 6, "ab%20"},
        EncodeCase{"CutAfterEscape", "ab cd", 7, "ab%20c"},
        EncodeCase{"CutPlainText", "abcdef", 4, "abc"},
        EncodeCase{"CapacityOne", "abc", 1, ""}),
    [](const auto& p) { return std::string(p.param.name); });

class EncodeFormValueTest : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(EncodeFormValueTest, Encodes) { expectEncodes(encodeFormValue, GetParam()); }

// Unlike encodeSpace, this one also escapes form delimiters, control bytes and high bytes, each
// byte on its own in upper-case hex, so a value holding "&f4=1" cannot start another field.
INSTANTIATE_TEST_SUITE_P(
    Table, EncodeFormValueTest,
    ::testing::Values(
        EncodeCase{"PlainValueUnchanged", "Ab-09:1.2", 64, "Ab-09:1.2"},
        EncodeCase{"CallerNumber", "01012345678", 64, "01012345678"},
        EncodeCase{"Address", "203.0.113.7", 64, "203.0.113.7"},
        EncodeCase{"Space", "a b", 64, "a%20b"},
        EncodeCase{"FormDelimiters", "a&b=c", 64, "a%26b%3Dc"},
        EncodeCase{"PlusPercentHash", "+%#", 64, "%2B%25%23"},
        EncodeCase{"ControlBytes", "\n\r\x01\x1f\x7f", 64, "%0A%0D%01%1F%7F"},
        EncodeCase{"HighBytes", "\xC3\xA9\xFF", 64, "%C3%A9%FF"},
        EncodeCase{"InjectedField", "010&f4=1", 64, "010%26f4%3D1"},
        EncodeCase{"Empty", "", 64, ""},
        EncodeCase{"Null", nullptr, 64, ""},
        EncodeCase{"CutAtWholeEscape", "a&", 4, "a"},
        EncodeCase{"EscapeFits", "a&", 5, "a%26"}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
