// Push-recipient registry: the reply handler and the request.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "function/handles.h"
#include "serverDB/registry.h"
#include "serverDB/seam.h"
#include "serverdb_test_support.h"

namespace {

// Each entry is the finished attribute text of one row and goes in unescaped, so it must already
// be valid XML. An empty entry makes a row without attributes.
std::string rowsReply(const std::vector<std::string>& rows) {
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><root><data>";
    for (const auto& r : rows) xml += "<row " + r + "/>";
    return xml + "</data></root>";
}

// A complete row: it has both the site id and the token, which a row needs to be stored.
std::string phone(const std::string& fid, const std::string& token) {
    return "FID=\"" + fid + "\" FNOTID=\"" + token + "\"";
}

struct RegistryCase {
    const char* name;
    std::string reply;
    // 0 when at least one phone was stored, 1 when none was, even if the reply itself parsed well.
    int result;
    // Expected site id, which comes from the last row stored and not from the last row in the
    // reply.
    const char* fid;
    std::vector<std::string> tokens;
};

// Lets GoogleTest show the case name in its messages instead of a dump of the struct's bytes.
void PrintTo(const RegistryCase& c, std::ostream* os) { *os << c.name; }

class RegistryTest : public ::testing::TestWithParam<RegistryCase> {
protected:
    void SetUp() override {
        serverdbLibraries();
        // A full registry beforehand: the handler must clear it first.
        g_result.count = 5;
        SET_TEXT(g_result.fid, "9999");
        for (auto& t : g_result.tokens) SET_TEXT(t, "stale");
    }
    SavedSettings saved_;
};

// Checks all five places, not only the used ones: those from count on must be empty, which reveals
// stale tokens of an earlier registry. The count is asserted first, so tokens[i] is read only
// within the expected list.
void expectRegistry(const char* fid, const std::vector<std::string>& tokens) {
    EXPECT_STREQ(g_result.fid, fid);
    ASSERT_EQ(g_result.count, static_cast<int>(tokens.size()));
    for (int i = 0; i < 5; ++i) {
        const std::string want = i < g_result.count ? tokens[i] : "";
        EXPECT_EQ(std::string(g_result.tokens[i]), want) << "token " << i;
    }
}

TEST_P(RegistryTest, FillsTheRegistry) {
    const RegistryCase& c = GetParam();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(parseXMLResponseNotification(c.reply.c_str()), c.result);
    const std::string err = ::testing::internal::GetCapturedStderr();
    // A reply without usable rows also returns 1, so the missing message is what separates it from
    // a reply that could not be parsed.
    EXPECT_EQ(err.find("Failed to parse NotiID XML"), std::string::npos);
    expectRegistry(c.fid, c.tokens);
}

// Longer than a place can hold: of the 300 characters the first 255 are kept, which leaves room
// for the terminating zero.
const std::string kLongToken(300, 't');

// IncompleteRowsSkippedWithoutUsingAPlace has eight rows, three of them lacking an attribute; the
// five complete ones fill the registry and the last, 0006, gives the site id. In
// DifferingSiteIdsKeepTheLastStored the row with only FID 0003 is not stored, so 0002 stays. An
// attribute that is present but empty still counts as complete. In RowsInSeveralDataElements the
// row directly under root is passed over, as only rows inside a data element are read.
INSTANTIATE_TEST_SUITE_P(
    Table, RegistryTest,
    ::testing::Values(
        RegistryCase{"OnePhone", rowsReply({phone("0001", "tok-1")}), 0, "0001", {"tok-1"}},
        RegistryCase{"SixRowsKeepTheFirstFive",
                     rowsReply({phone("0001", "t1"), phone("0002", "t2"), phone("0003", "t3"),
                                phone("0004", "t4"), phone("0005", "t5"), phone("0006", "t6")}),
                     0, "0005", {"t1", "t2", "t3", "t4", "t5"}},
        RegistryCase{"IncompleteRowsSkippedWithoutUsingAPlace",
                     rowsReply({"FID=\"0001\"", "FNOTID=\"lonely\"", phone("0002", "t1"), "", phone("0003", "t2"),
                                phone("0004", "t3"), phone("0005", "t4"), phone("0006", "t5")}),
                     0, "0006", {"t1", "t2", "t3", "t4", "t5"}},
        RegistryCase{"SiteIdCutAtFour", rowsReply({phone("123456", "tok")}), 0, "1234", {"tok"}},
        RegistryCase{"TokenCutAt255", rowsReply({phone("0001", kLongToken)}), 0, "0001",
                     {kLongToken.substr(0, 255)}},
        RegistryCase{"DifferingSiteIdsKeepTheLastStored",
                     rowsReply({phone("0001", "a"), phone("0002", "b"), "FID=\"0003\""}), 0, "0002", {"a", "b"}},
        RegistryCase{"EmptyValuesStillCount", rowsReply({phone("", "")}), 0, "", {""}},
        RegistryCase{"RowsInSeveralDataElements",
                     "<root><data><row FID='0001' FNOTID='a'/></data><row FID='0009' FNOTID='under-root'/>"
                     "<data><row FID='0002' FNOTID='b'/></data></root>",
                     0, "0002", {"a", "b"}},
        RegistryCase{"NoRow", "<root><data></data></root>", 1, "", {}},
        RegistryCase{"OnlyIncompleteRows", rowsReply({"FID=\"0001\"", "FNOTID=\"x\""}), 1, "", {}}),
    [](const auto& p) { return std::string(p.param.name); });

// Uses the parameterized fixture without a parameter, so GetParam() must not be called here or in
// SetUp.
TEST_F(RegistryTest, UnparsableReplyLeavesItEmpty) {
    for (const char* reply : {"", "garbage", "<root><data><row FID='1' FNOTID='x'/>", "<html>500</html"}) {
        // Filled again for each reply, because the one before has emptied the registry and
        // leftovers are needed to show that a failed parse clears it.
        g_result.count = 3;
        SET_TEXT(g_result.fid, "9999");
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(parseXMLResponseNotification(reply), 1) << reply;
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("Failed to parse NotiID XML\n"), std::string::npos) << reply;
        expectRegistry("", {});
    }
}

TEST_F(RegistryTest, DocumentWithoutRoot) {
    // SetUp left stale entries behind. They are zeroed here, so the check below shows only that a
    // document without content adds nothing.
    std::memset(&g_result, 0, sizeof g_result);
    // xmlNewDoc makes a document with no root element, a state that parsing text does not yield.
    // That is why applyNotificationDoc is called directly with it.
    xmldoc_ptr doc(xmlNewDoc(reinterpret_cast<const xmlChar*>("1.0")));
    ASSERT_TRUE(doc);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(applyNotificationDoc(doc.get()), 1);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Empty XML document\n");
    expectRegistry("", {});
}

TEST_F(RegistryTest, GetNotiAsksForThisLine) {
    SET_TEXT(config.tel, "0212345678");
    EffectsRecorder rec;
    ScopedServerEffects fx(rec.effects());
    getNoti();
    // A recorded request reads request:kind:fields, so this is kind 1 with the line number as its
    // only field.
    EXPECT_EQ(rec.events(), (std::vector<std::string>{"request:1:f1=0212345678"}));
}

}  // namespace
