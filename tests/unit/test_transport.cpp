// Requests to the management web service (serverDB/transport): the form
// body and URL, whole requests of every kind against a loopback HTTPS
// server and what their replies or failures lead to, and the base address
// from the address file.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "serverDB/reports.h"
#include "serverDB/serverData.h"
#include "serverDB/transport.h"
#include "transport_test_support.h"

namespace {

using namespace transporttest;

// ---------------------------------------------------------------- body and URL

class FormTest : public ::testing::Test {
protected:
    // Runs after the constructor, which has already copied serverAddress; the address set here is
    // therefore not the one put back later.
    void SetUp() override {
        SET_TEXT(config.form, kPrefix);
        SET_TEXT(serverAddress, "https://mgmt.invalid/CID/");
    }
    // Copies the whole array back, including bytes behind the terminator, so the global is left
    // exactly as the constructor found it.
    void TearDown() override { std::memcpy(serverAddress, savedAddress_, sizeof serverAddress); }

    SavedSettings saved_;
    char savedAddress_[sizeof serverAddress] = {};

public:
    FormTest() { std::memcpy(savedAddress_, serverAddress, sizeof serverAddress); }
};

// The ampersand is written even when no data follows it, and null data gives the same body as
// empty data.
TEST_F(FormTest, BodyIsPrefixAmpersandAndData) {
    char body[512];
    formRequestBody("f1=1&f2=0001", body, sizeof body);
    EXPECT_STREQ(body, "r7=8514&n6=71354963943&f1=1&f2=0001");
    formRequestBody("", body, sizeof body);
    EXPECT_STREQ(body, "r7=8514&n6=71354963943&");
    formRequestBody(nullptr, body, sizeof body);
    EXPECT_STREQ(body, "r7=8514&n6=71354963943&");
}

// The buffer of 512 holds 511 characters and the terminator. Prefix and ampersand take 23, so 488
// characters of data fit exactly, 487 give a body of 510, and longer data loses its tail.
TEST_F(FormTest, BodyIsCutAt511) {
    struct {
        size_t dataLength;
        size_t bodyLength;
    } cases[] = {{488, 511}, {489, 511}, {600, 511}, {487, 510}};
    for (const auto& c : cases) {
        const std::string data(c.dataLength, 'd');
        char body[512];
        formRequestBody(data.c_str(), body, sizeof body);
        EXPECT_EQ(std::strlen(body), c.bodyLength) << c.dataLength;
        // Compares the content as well as the length: what is kept must be the front of the uncut
        // body, with the prefix whole.
        EXPECT_EQ(std::string(body), (std::string(kPrefix) + "&" + data).substr(0, c.bodyLength));
    }
}

// The kind is the index into this table. Kinds 4 and 8 have no page of their own and get the bare
// base address, which is a valid result and differs from the empty text for a kind outside the
// table.
TEST_F(FormTest, UrlForEveryKind) {
    const char* expected[10] = {
        "https://mgmt.invalid/CID/updateDoorStatus.asp",
        "https://mgmt.invalid/CID/getNoti.asp",
        "https://mgmt.invalid/CID/schedule.asp",
        "https://mgmt.invalid/CID/checkBlack.asp",
        "https://mgmt.invalid/CID/",
        "https://mgmt.invalid/CID/insertCIDLog.asp",
        "https://mgmt.invalid/CID/updateCIDSchedule.asp",
        "https://mgmt.invalid/CID/insertCIDINDATA.asp",
        "https://mgmt.invalid/CID/",
        "https://mgmt.invalid/CID/updateVersion.asp",
    };
    for (int kind = 0; kind < 10; ++kind) {
        char url[256];
        formRequestUrl(kind, url, sizeof url);
        EXPECT_STREQ(url, expected[kind]) << "kind " << kind;
    }
}

TEST_F(FormTest, UrlOutsideTheTableIsEmpty) {
    for (int kind : {-1, 10, 1000}) {
        // Filled beforehand so that a function which merely returned early would be noticed: the
        // buffer must be overwritten with an empty text.
        char url[256] = "untouched";
        formRequestUrl(kind, url, sizeof url);
        EXPECT_STREQ(url, "") << kind;
    }
}

// The base is 21 + 220 + 5 = 246 characters and the page name 19, together 265. The buffer takes
// 255, so the address ends after the first nine letters of the page name.
TEST_F(FormTest, UrlIsCutAt255) {
    std::string base = "https://mgmt.invalid/" + std::string(220, 'p') + "/CID/";
    SET_TEXT(serverAddress, base.c_str());
    // Makes sure the long base arrived whole in serverAddress; otherwise the cut seen below could
    // come from the setting and not from formRequestUrl.
    ASSERT_STREQ(serverAddress, base.c_str());
    char url[256];
    formRequestUrl(7, url, sizeof url);
    EXPECT_EQ(std::strlen(url), 255u);
    EXPECT_EQ(std::string(url), (base + "insertCIDINDATA.asp").substr(0, 255));
}

// ---------------------------------------------------------------- whole requests

TEST_F(ServerDataTest, PostsTheFormToTheKindsEndpoint) {
    const char* paths[10] = {"/CID/updateDoorStatus.asp", nullptr, nullptr, nullptr, "/CID/",
                             "/CID/insertCIDLog.asp", "/CID/updateCIDSchedule.asp",
                             "/CID/insertCIDINDATA.asp", "/CID/", "/CID/updateVersion.asp"};
    std::vector<int> kinds = {0, 4, 5, 6, 7, 8, 9};
    for (int kind : kinds) {
        server_.reply(paths[kind], {200, "anything at all, not XML", false});
        EXPECT_EQ(getServerData("f1=1&f2=0001", kind), 0);
    }
    auto seen = server_.requests();
    ASSERT_EQ(seen.size(), kinds.size());
    for (size_t i = 0; i < kinds.size(); ++i) {
        EXPECT_EQ(seen[i].method, "POST");
        EXPECT_EQ(seen[i].target, paths[kinds[i]]);
        EXPECT_EQ(seen[i].body, "r7=8514&n6=71354963943&f1=1&f2=0001");
        EXPECT_NE(seen[i].header("Content-Type").find("application/x-www-form-urlencoded"), std::string::npos);
    }
}

// For kind 1 the return value comes from the handler: 0 when it found rows, 1 when it found none.
// The second reply also shows that an empty list replaces the earlier two tokens and does not
// leave them standing.
TEST_F(ServerDataTest, KindOneResultIsTheRegistryHandlersResult) {
    server_.reply("/CID/getNoti.asp", {200, kTwoPhones, false});
    EXPECT_EQ(getServerData("f1=00000001001", 1), 0);
    EXPECT_EQ(g_result.count, 2);
    EXPECT_STREQ(g_result.tokens[1], "tok-b");

    server_.reply("/CID/getNoti.asp", {200, "<root><data/></root>", false});
    EXPECT_EQ(getServerData("f1=00000001001", 1), 1);
    EXPECT_EQ(g_result.count, 0);
}

// The status code does not decide whether the handler runs. A 500 with valid rows fills the
// registry as usual; the 404 page fails because its markup is not well formed, which the handler
// reports with its own message.
TEST_F(ServerDataTest, ErrorStatusIsHandledLikeAnyReply) {
    server_.reply("/CID/getNoti.asp", {500, kTwoPhones, false});
    EXPECT_EQ(getServerData("f1=1", 1), 0);
    EXPECT_EQ(g_result.count, 2);

    server_.reply("/CID/getNoti.asp", {404, "<html><body>Not Found</body>", false});
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(getServerData("f1=1", 1), 1);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("Failed to parse NotiID XML\n"), std::string::npos);
}

// An empty body is still a completed transfer, so the handler runs and returns 1. A failed
// transfer, in contrast, returns 0 without running it.
TEST_F(ServerDataTest, EmptyBodyReachesTheHandlerAsEmptyText) {
    server_.reply("/CID/getNoti.asp", {200, "", false});
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(getServerData("f1=1", 1), 1);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("Failed to parse NotiID XML\n"), std::string::npos);
}

// The return value 0 does not prove that a reply was handled, since a failed transfer gives 0 as
// well. The registry is filled beforehand to show that it is left alone in that case.
TEST_F(ServerDataTest, RefusedConnectionPrintsTheFailureAndSkipsTheHandler) {
    const std::string base = "https://127.0.0.1:" + std::to_string(refusedPort()) + "/CID/";
    SET_TEXT(serverAddress, base.c_str());
    g_result.count = 1;
    SET_TEXT(g_result.tokens[0], "kept");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(getServerData("f1=1", 1), 0);
    const std::string err = ::testing::internal::GetCapturedStderr();
    // A failed request prints two lines: the libcurl reason, and then the method, address and
    // reason together.
    EXPECT_EQ(err, std::string("curl_easy_perform() failed: ") + curl_easy_strerror(CURLE_COULDNT_CONNECT) + "\n" +
                       failedLine("POST", base + "getNoti.asp", CURLE_COULDNT_CONNECT));
    EXPECT_EQ(g_result.count, 1) << "the registry is left as it was";
    EXPECT_STREQ(g_result.tokens[0], "kept");
}

TEST_F(ServerDataTest, ReplyOverOneMebibyteFails) {
    // A valid registry reply padded past the limit: the handler must not run.
    std::string huge = std::string(kTwoPhones) + "<!--" + std::string(kMaxReplyBytes, 'x') + "-->";
    server_.reply("/CID/getNoti.asp", {200, huge, false});
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(getServerData("f1=1", 1), 0);
    const std::string err = ::testing::internal::GetCapturedStderr();
    // The line names the cause, not a write error.
    EXPECT_EQ(err, std::string("curl_easy_perform() failed: ") + curl_easy_strerror(CURLE_WRITE_ERROR) + "\n" +
                       "request failed: POST " + server_.base() + "/CID/getNoti.asp (reply longer than its buffer)\n");
    EXPECT_EQ(g_result.count, 0);
}

// A middlebox that dropped a kept-alive connection's state: every request
// after the first on a connection stalls. The questions go again on a fresh
// connection after a short deadline and are answered; a record goes once.
TEST_F(ServerDataTest, ASilentKeptConnectionIsGivenUpForAFreshOne) {
    config.httpTimeout = 20;
    LoopbackHttp::Reply stalling{200, kTwoPhones, false};
    stalling.stallOnReuse = true;
    server_.reply("/CID/getNoti.asp", stalling);
    constexpr int kRounds = 4;
    for (int round = 0; round < kRounds; ++round) {
        g_result.count = 0;
        const auto start = std::chrono::steady_clock::now();
        ::testing::internal::CaptureStderr();
        getServerData("f1=1", 1);
        const std::string err = ::testing::internal::GetCapturedStderr();
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(g_result.count, 2) << round << ": " << err;
        EXPECT_LT(took, std::chrono::seconds(6)) << round;
        EXPECT_EQ(err, "") << round;
    }
    // Every round was answered on a fresh connection; those that met the
    // connection kept from the round before went out there first.
    int asked = 0;
    for (const auto& s : server_.requests()) asked += s.target == "/CID/getNoti.asp";
    EXPECT_GT(asked, kRounds);
    EXPECT_LE(asked, 2 * kRounds);

    // A record is never sent twice: it waits out the limit on the silent
    // connection and fails (the outbox keeps it).
    config.httpTimeout = 3;
    LoopbackHttp::Reply recordStalls{200, "<root/>", false};
    recordStalls.stallOnReuse = true;
    server_.reply("/CID/insertCIDINDATA.asp", recordStalls);
    getServerData("f1=a", 7);  // a fresh connection answers
    ::testing::internal::CaptureStderr();
    getServerData("f1=b", 7);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Timeout was reached"), std::string::npos) << err;
    int sentB = 0;
    for (const auto& s : server_.requests()) sentB += s.body.find("f1=b") != std::string::npos;
    EXPECT_EQ(sentB, 1);
}

TEST_F(ServerDataTest, ReplyOfExactlyTheLimitIsHandled) {
    std::string body = std::string(kTwoPhones) + "<!--";
    // Pads so that the closing three characters of the comment end exactly at the limit; one more
    // x would turn this into the failing case above.
    body += std::string(kMaxReplyBytes - body.size() - 3, 'x') + "-->";
    ASSERT_EQ(body.size(), kMaxReplyBytes);
    server_.reply("/CID/getNoti.asp", {200, body, false});
    EXPECT_EQ(getServerData("f1=1", 1), 0);
    EXPECT_EQ(g_result.count, 2);
}

TEST_F(ServerDataTest, StalledServerRunsOutOfTimeAsAFailedTransfer) {
    config.httpTimeout = 1;
    server_.reply("/CID/schedule.asp", {.hang = true});
    EffectsRecorder rec;
    ScopedServerEffects fx(rec.effects());
    iUpdate = 2;
    ::testing::internal::CaptureStderr();
    const auto start = std::chrono::steady_clock::now();
    getServerData("todayweek=FMON", 2);
    const auto took = std::chrono::steady_clock::now() - start;
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, std::string("curl_easy_perform() failed: ") + curl_easy_strerror(CURLE_OPERATION_TIMEDOUT) + "\n" +
                       failedLine("POST", server_.base() + "/CID/schedule.asp", CURLE_OPERATION_TIMEDOUT));
    EXPECT_LT(took, std::chrono::seconds(8));
    EXPECT_TRUE(rec.events().empty());
    EXPECT_EQ(iUpdate.load(), 2) << "the schedule handler did not run";
}

TEST_F(ServerDataTest, KindOutsideTheTableSendsNothing) {
    EXPECT_EQ(getServerData("f1=1", 10), 0);
    EXPECT_EQ(getServerData("f1=1", -1), 0);
    EXPECT_TRUE(server_.requests().empty());
}

TEST_F(ServerDataTest, HandlerMayMakeARequestOfItsOwn) {
    // The screening reply opens the door; the opening reports itself with a
    // kind 0 request made while the screening reply is being handled.
    SET_TEXT(g_result.fid, "0001");
    server_.reply("/CID/checkBlack.asp", {200, "<root><data/></root>", false});
    EffectsRecorder rec;
    rec.onRelayOn = [] { return sendDoorStatus(1); };
    ServerEffects e = rec.effects();
    e.request = [](const char* data, int kind) { return getServerData(data, kind); };
    ScopedServerEffects fx(e);
    getServerData("f1=00000001001&f2=01012345678", 3);
    auto seen = server_.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].target, "/CID/checkBlack.asp");
    EXPECT_EQ(seen[1].target, "/CID/updateDoorStatus.asp");
    EXPECT_EQ(seen[1].body, "r7=8514&n6=71354963943&f1=1&f2=0001");
    EXPECT_EQ(rec.events(), (std::vector<std::string>{"push:", "relayOn"}));
}

TEST_F(ServerDataTest, RequestsFromSeveralThreadsAtOnce) {
    constexpr int kThreads = 4, kEach = 3;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kEach; ++i) {
                const std::string data = "f1=t" + std::to_string(t) + "r" + std::to_string(i);
                getServerData(data.c_str(), 9);
            }
        });
    }
    for (auto& th : threads) th.join();
    auto seen = server_.requests();
    ASSERT_EQ(seen.size(), static_cast<size_t>(kThreads * kEach));
    std::vector<std::string> bodies;
    for (const auto& s : seen) bodies.push_back(s.body);
    std::sort(bodies.begin(), bodies.end());
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kEach; ++i) {
            const std::string want = std::string(kPrefix) + "&f1=t" + std::to_string(t) + "r" + std::to_string(i);
            EXPECT_TRUE(std::binary_search(bodies.begin(), bodies.end(), want)) << want;
        }
}

// ---------------------------------------------------------------- base address

TEST_F(ServerDataTest, InitServerAddressFromTheAddressFile) {
    const std::string tooLong = "https://" + std::string(242, 'a');  // 250 characters: one too many
    const std::string longest = "https://" + std::string(241, 'a');  // 249: fits with "/CID/"
    struct {
        const char* name;
        int status;
        std::string fileText;
        std::string expected;
        bool refused;
    } cases[] = {
        {"Plain", 200, "https://mgmt.example:8443/app", "https://mgmt.example:8443/app/CID/", false},
        {"CrLfTrimmed", 200, "https://mgmt.example\r\n", "https://mgmt.example/CID/", false},
        {"BlanksTrimmed", 200, " \t https://mgmt.example \n\n", "https://mgmt.example/CID/", false},
        {"Longest", 200, longest, longest + "/CID/", false},
        {"EmptyFile", 200, "", "https://default.invalid/CID/", true},
        {"OnlyLineEnds", 200, "\r\n \r\n", "https://default.invalid/CID/", true},
        {"TooLong", 200, tooLong, "https://default.invalid/CID/", true},
        {"Cleartext", 200, "http://mgmt.example", "https://default.invalid/CID/", true},
        {"ErrorPage", 404, "Not Found", "https://default.invalid/CID/", false},
        {"ServerError", 500, "https://elsewhere.example", "https://default.invalid/CID/", false},
    };
    SET_TEXT(config.serverUrl, "https://default.invalid/CID/");
    SET_TEXT(config.addressFile, (server_.base() + "/CID/serveradd.txt").c_str());
    for (const auto& c : cases) {
        server_.reply("/CID/serveradd.txt", {c.status, c.fileText, false});
        ::testing::internal::CaptureStderr();
        initServerAddress();
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(std::string(serverAddress), c.expected) << c.name;
        if (c.refused) {
            EXPECT_EQ(err.rfind("Address file ignored: ", 0), 0u) << c.name << ": " << err;
            EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << c.name << ": one line";
            EXPECT_NE(err.find("stays https://default.invalid/CID/"), std::string::npos) << err;
        } else if (c.status >= 400) {
            // A failed read that names the status and the address; the base stays.
            EXPECT_EQ(err, "request failed: GET " + server_.base() + "/CID/serveradd.txt (HTTP status " +
                               std::to_string(c.status) + ")\n")
                << c.name;
        } else {
            EXPECT_EQ(err, "") << c.name;
        }
    }
}

struct SettleCase {
    const char* name;
    std::string text;
    const char* expected;  // null: refused
    const char* reason;    // part of the reason when refused
};

void PrintTo(const SettleCase& c, std::ostream* os) { *os << c.name; }

class SettleServerAddressTest : public ::testing::TestWithParam<SettleCase> {};

// settleServerAddress returns null when it accepts the text and a reason when it refuses it. The
// destination is filled with 254 X characters first, so a partial write before a refusal would
// show.
TEST_P(SettleServerAddressTest, TrimsAndChecks) {
    const SettleCase& c = GetParam();
    char out[255];
    std::memset(out, 'X', sizeof out);
    out[sizeof out - 1] = '\0';
    const std::string before = out;
    const char* reason = settleServerAddress(c.text.c_str(), out, sizeof out);
    if (c.expected) {
        EXPECT_EQ(reason, nullptr) << reason;
        EXPECT_STREQ(out, c.expected);
    } else {
        // Has to stop the test here, because the next line builds a string from the reason and
        // that needs a text.
        ASSERT_NE(reason, nullptr);
        EXPECT_NE(std::string(reason).find(c.reason), std::string::npos) << reason;
        EXPECT_EQ(std::string(out), before) << "a refused text leaves the destination alone";
    }
}

// Blanks and line ends are trimmed at both ends, but one in the middle refuses the text. The
// scheme must be https in any case and have something after it. A text of 8 + 242 = 250 characters
// is too long. The last column is looked at only in the rows that are refused.
INSTANTIATE_TEST_SUITE_P(
    Table, SettleServerAddressTest,
    ::testing::Values(
        SettleCase{"AsIs", "https://a.example", "https://a.example/CID/", ""},
        SettleCase{"PortAndPath", "https://a.example:8443/x/y", "https://a.example:8443/x/y/CID/", ""},
        SettleCase{"TrailingCrLf", "https://a.example\r\n", "https://a.example/CID/", ""},
        SettleCase{"TrailingLf", "https://a.example\n", "https://a.example/CID/", ""},
        SettleCase{"LeadingBlanksAndTabs", " \t\r\nhttps://a.example", "https://a.example/CID/", ""},
        SettleCase{"SchemeInCapitals", "HTTPS://a.example", "HTTPS://a.example/CID/", ""},
        SettleCase{"Empty", "", nullptr, "empty"},
        SettleCase{"OnlyBlanks", " \r\n\t ", nullptr, "empty"},
        SettleCase{"OneTooLong", "https://" + std::string(242, 'h'), nullptr, "too long"},
        SettleCase{"FarTooLong", "https://" + std::string(4000, 'h') + "\r\n", nullptr, "too long"},
        SettleCase{"Cleartext", "http://a.example", nullptr, "https://"},
        SettleCase{"OtherScheme", "ftp://a.example", nullptr, "https://"},
        SettleCase{"NoScheme", "a.example", nullptr, "https://"},
        SettleCase{"SchemeOnly", "https://", nullptr, "https://"},
        SettleCase{"LineBreakInside", "https://a.example\r\nhttps://b.example", nullptr, "https://"},
        SettleCase{"BlankInside", "https://a.example /x", nullptr, "https://"},
        SettleCase{"ErrorPage", "<html><body>Not Found</body></html>\r\n", nullptr, "https://"}),
    [](const auto& p) { return std::string(p.param.name); });

// 249 characters and the five of the added path make 254, which fills the 255-byte buffer with its
// terminator. The tab and line end around the text do not count, so trimming has to come before
// the length check.
TEST(SettleServerAddressLimits, LongestTextFillsTheBaseAddress) {
    const std::string longest = "https://" + std::string(241, 'h');
    char out[255];
    ASSERT_EQ(settleServerAddress(("\t" + longest + "\r\n").c_str(), out, sizeof out), nullptr);
    EXPECT_EQ(std::string(out), longest + "/CID/");
    EXPECT_EQ(std::strlen(out), 254u);
    EXPECT_NE(settleServerAddress(nullptr, out, sizeof out), nullptr);
}

TEST_F(ServerDataTest, UnreachableAddressFileKeepsTheDefault) {
    SET_TEXT(config.serverUrl, "https://default.invalid/CID/");
    SET_TEXT(config.addressFile, ("https://127.0.0.1:" + std::to_string(refusedPort()) + "/CID/serveradd.txt").c_str());
    // A value that is neither the default nor the file's, so the test shows that the default is
    // written and not merely left in place.
    SET_TEXT(serverAddress, "something else");
    initServerAddress();
    EXPECT_STREQ(serverAddress, "https://default.invalid/CID/");
}

}  // namespace
