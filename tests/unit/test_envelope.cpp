// The reply envelope (serverDB/envelope): which rows a reply's document
// holds, and what a row's attributes say.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "function/handles.h"
#include "serverDB/rowAttr.h"
#include "serverDB/transport.h"
#include "serverdb_test_support.h"

namespace {

// One reply and the rows a visit must yield. The reply has to parse, even where no row is
// expected, because the test asserts a document before it visits.
struct EnvelopeCase {
    const char* name;
    const char* reply;
    std::vector<std::string> rows;  // "id" attributes of the rows seen, in order
};

// googletest finds this by argument lookup and prints the case's name instead of the struct's raw
// bytes.
void PrintTo(const EnvelopeCase& c, std::ostream* os) { *os << c.name; }

class EnvelopeTest : public ::testing::TestWithParam<EnvelopeCase> {
protected:
    // Runs before each parse, for the table's cases and for the TEST_F tests below, which share
    // the fixture but must not call GetParam().
    void SetUp() override { serverdbLibraries(); }
};

TEST_P(EnvelopeTest, VisitsRowsDirectlyUnderData) {
    const EnvelopeCase& c = GetParam();
    xmldoc_ptr doc(parseEnvelope(c.reply));
    ASSERT_TRUE(doc);
    std::vector<std::string> seen;
    // Each id is copied into a string in visiting order, so the comparison catches a missing row,
    // an extra one and a wrong order alike.
    forEachRow(doc.get(), [&](xmlNodePtr row) { seen.push_back(RowAttr(row, "id").text()); });
    EXPECT_EQ(seen, c.rows);
}

INSTANTIATE_TEST_SUITE_P(
    Table, EnvelopeTest,
    ::testing::Values(
        EnvelopeCase{"OneRow", R"(<?xml version="1.0"?><root><data><row id="a"/></data></root>)", {"a"}},
        EnvelopeCase{"RootNameNotExamined", "<anything><data><row id='a'/><row id='b'/></data></anything>",
                     {"a", "b"}},
        EnvelopeCase{"SeveralDataInOrder",
                     "<r><data><row id='1'/></data><data/><data><row id='2'/><row id='3'/></data></r>",
                     {"1", "2", "3"}},
        EnvelopeCase{"RowUnderRootNotSeen", "<r><row id='x'/><data><row id='a'/></data></r>", {"a"}},
        EnvelopeCase{"NestedRowNotSeen", "<r><data><group><row id='x'/></group><row id='a'><row id='y'/></row></data></r>",
                     {"a"}},
        EnvelopeCase{"DataNestedDeeperNotSeen", "<r><wrap><data><row id='x'/></data></wrap></r>", {}},
        EnvelopeCase{"OtherNamesAndTextSkipped",
                     "<r>text<!-- c --><DATA><row id='x'/></DATA><data>\n  <Row id='y'/> <rows id='z'/>"
                     "<!-- row --><?pi row?><![CDATA[<row id='q'/>]]><row id='a'/>\n</data>tail</r>",
                     {"a"}},
        EnvelopeCase{"EmptyRoot", "<r/>", {}}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(EnvelopeTest, UnparsableRepliesGiveNoDocument) {
    for (const char* reply : {"", "garbage", "<r><data>", "<html><body>500</body>", "\xFF\xFE"}) {
        ::testing::internal::CaptureStderr();
        // Standard error is captured around the parse alone and dropped, which keeps parser
        // messages for these broken replies out of the test's output.
        xmldoc_ptr doc(parseEnvelope(reply));
        ::testing::internal::GetCapturedStderr();
        EXPECT_FALSE(doc) << reply;
    }
    // A null reply gives a null document, just like one that does not parse.
    EXPECT_EQ(parseEnvelope(nullptr), nullptr);
}

TEST_F(EnvelopeTest, AbsentAttributeIsToldApartFromEmpty) {
    xmldoc_ptr doc(parseEnvelope("<r><data><row FID='' FNOW='1'/></data></r>"));
    ASSERT_TRUE(doc);
    // The checks inside the callback would all pass unnoticed if no row were visited, so the
    // visits are counted and compared at the end.
    int rows = 0;
    forEachRow(doc.get(), [&](xmlNodePtr row) {
        ++rows;
        RowAttr empty(row, "FID"), set(row, "FNOW"), absent(row, "FDAY");
        EXPECT_TRUE(empty.present());
        EXPECT_STREQ(empty.text(), "");
        EXPECT_TRUE(set.present());
        EXPECT_EQ(set.first(), '1');
        EXPECT_FALSE(absent.present());
        // An absent attribute reads as the same empty text as FID='' above; only present()
        // separates the two.
        EXPECT_STREQ(absent.text(), "");
        EXPECT_EQ(absent.first(), '\0');
    });
    EXPECT_EQ(rows, 1);
}

}  // namespace
