// The strict JSON syntax check of the service-account document: a whole text
// whose top value is an object, nothing before or after it.
#include <gtest/gtest.h>

#include <string>

#include "pushService/jsonSyntax.h"

namespace {

struct SyntaxCase {
    const char* name;
    std::string text;
    bool whole;
};

void PrintTo(const SyntaxCase& c, std::ostream* os) { *os << c.name; }

class JsonSyntaxTest : public ::testing::TestWithParam<SyntaxCase> {};

TEST_P(JsonSyntaxTest, Checks) {
    const SyntaxCase& c = GetParam();
    EXPECT_EQ(jsonWholeObject(c.text.c_str()), c.whole) << c.text;
}

INSTANTIATE_TEST_SUITE_P(
    Table, JsonSyntaxTest,
    ::testing::Values(
        SyntaxCase{"EmptyObject", "{}", true},
        SyntaxCase{"AccountShape", "{\"type\": \"service_account\", \"project_id\": \"p\",\n"
                                   " \"private_key\": \"-----BEGIN PRIVATE KEY-----\\nAB\\n\"}\n", true},
        SyntaxCase{"EveryValueKind", "{\"a\":[1,-0.5e+3,true,false,null,{\"b\":\"\\u00e9\\/\"}],\"c\":{}}", true},
        SyntaxCase{"SpaceAround", " \t\r\n{ } \n", true},
        SyntaxCase{"Nested64", std::string(63, '[').insert(0, "{\"a\":") + std::string(63, ']') + "}", true},
        SyntaxCase{"NestedTooDeep", std::string(65, '[').insert(0, "{\"a\":") + std::string(65, ']') + "}", false},
        SyntaxCase{"Empty", "", false},
        SyntaxCase{"TopArray", "[]", false},
        SyntaxCase{"TopString", "\"x\"", false},
        SyntaxCase{"TrailingText", "{} x", false},
        SyntaxCase{"TwoObjects", "{}{}", false},
        SyntaxCase{"Unclosed", "{\"a\":1", false},
        SyntaxCase{"TrailingComma", "{\"a\":1,}", false},
        SyntaxCase{"UnquotedName", "{a:1}", false},
        SyntaxCase{"MissingColon", "{\"a\" 1}", false},
        SyntaxCase{"SingleQuotes", "{'a':1}", false},
        SyntaxCase{"ControlInString", "{\"a\":\"x\ny\"}", false},
        SyntaxCase{"UnknownEscape", "{\"a\":\"\\x41\"}", false},
        SyntaxCase{"ShortUnicodeEscape", "{\"a\":\"\\u12\"}", false},
        SyntaxCase{"CutInsideEscape", "{\"a\":\"\\", false},
        SyntaxCase{"LeadingZero", "{\"a\":01}", false},
        SyntaxCase{"BareFraction", "{\"a\":.5}", false},
        SyntaxCase{"NoFractionDigits", "{\"a\":1.}", false},
        SyntaxCase{"NoExponentDigits", "{\"a\":1e}", false},
        SyntaxCase{"MisspeltLiteral", "{\"a\":nul}", false}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
