// Web request transport: form and URL, encodings, the receive buffer, the
// reply envelope, and whole requests against a loopback HTTP server.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <chrono>
#include <cstdlib>
#include <map>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "scratch_dir.h"
#include "function/handles.h"
#include "function/httpOptions.h"
#include "function/netProbe.h"
#include "loopback_http.h"
#include "readwebtextfile/readWebText.h"
#include "function/callerSlot.h"
#include "serverDB/outbox.h"
#include "serverDB/outboxSender.h"
#include "serverDB/reports.h"
#include "serverDB/rowAttr.h"
#include "serverDB/serverData.h"
#include "serverDB/transport.h"
#include "serverdb_test_support.h"

namespace {

constexpr const char* kPrefix = "r7=8514&n6=71354963943";

// ---------------------------------------------------------------- body and URL

class FormTest : public ::testing::Test {
protected:
    void SetUp() override {
        SET_TEXT(config.form, kPrefix);
        SET_TEXT(serverAddress, "https://mgmt.invalid/CID/");
    }
    void TearDown() override { std::memcpy(serverAddress, savedAddress_, sizeof serverAddress); }

    SavedSettings saved_;
    char savedAddress_[sizeof serverAddress] = {};

public:
    FormTest() { std::memcpy(savedAddress_, serverAddress, sizeof serverAddress); }
};

TEST_F(FormTest, BodyIsPrefixAmpersandAndData) {
    char body[512];
    formRequestBody("f1=1&f2=0001", body, sizeof body);
    EXPECT_STREQ(body, "r7=8514&n6=71354963943&f1=1&f2=0001");
    formRequestBody("", body, sizeof body);
    EXPECT_STREQ(body, "r7=8514&n6=71354963943&");
    formRequestBody(nullptr, body, sizeof body);
    EXPECT_STREQ(body, "r7=8514&n6=71354963943&");
}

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
        EXPECT_EQ(std::string(body), (std::string(kPrefix) + "&" + data).substr(0, c.bodyLength));
    }
}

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
        char url[256] = "untouched";
        formRequestUrl(kind, url, sizeof url);
        EXPECT_STREQ(url, "") << kind;
    }
}

TEST_F(FormTest, UrlIsCutAt255) {
    std::string base = "https://mgmt.invalid/" + std::string(220, 'p') + "/CID/";
    SET_TEXT(serverAddress, base.c_str());
    ASSERT_STREQ(serverAddress, base.c_str());
    char url[256];
    formRequestUrl(7, url, sizeof url);
    EXPECT_EQ(std::strlen(url), 255u);
    EXPECT_EQ(std::string(url), (base + "insertCIDINDATA.asp").substr(0, 255));
}

// ---------------------------------------------------------------- receive buffer

struct OwnedBuffer {
    ResponseBuffer buf{static_cast<char*>(std::calloc(1, 1)), 0};
    ~OwnedBuffer() { std::free(buf.bytes); }
};

TEST(WriteMemoryCallbackTest, JoinsPiecesAsText) {
    OwnedBuffer b;
    char first[] = "<root>";
    char second[] = "<data/></root>";
    EXPECT_EQ(WriteMemoryCallback(first, 1, 6, &b.buf), 6u);
    EXPECT_EQ(WriteMemoryCallback(second, 2, 7, &b.buf), 14u);
    EXPECT_EQ(b.buf.length, 20u);
    EXPECT_STREQ(b.buf.bytes, "<root><data/></root>");
    EXPECT_EQ(write_callback_text(first, 6, 1, &b.buf), 6u);
    EXPECT_STREQ(b.buf.bytes, "<root><data/></root><root>");
}

TEST(WriteMemoryCallbackTest, ReplyOverTheLimitFailsAndKeepsWhatItHad) {
    OwnedBuffer b;
    std::vector<char> piece(kMaxReplyBytes - 3, 'a');
    ASSERT_EQ(WriteMemoryCallback(piece.data(), 1, piece.size(), &b.buf), piece.size());
    char tail[] = "xyz!";
    EXPECT_EQ(WriteMemoryCallback(tail, 1, 3, &b.buf), 3u) << "exactly the limit is taken";
    EXPECT_EQ(b.buf.length, kMaxReplyBytes);
    EXPECT_EQ(WriteMemoryCallback(tail + 3, 1, 1, &b.buf), 0u);
    EXPECT_EQ(b.buf.length, kMaxReplyBytes);
    EXPECT_EQ(b.buf.bytes[kMaxReplyBytes - 1], 'z');
    EXPECT_EQ(b.buf.bytes[kMaxReplyBytes], '\0');
}

TEST(WriteMemoryCallbackTest, OverflowingSizeIsRefused) {
    OwnedBuffer b;
    char piece[4] = "abc";
    EXPECT_EQ(WriteMemoryCallback(piece, static_cast<size_t>(-1) / 2, 4, &b.buf), 0u);
    EXPECT_EQ(b.buf.length, 0u);
    EXPECT_STREQ(b.buf.bytes, "");
}

// ---------------------------------------------------------------- envelope

struct EnvelopeCase {
    const char* name;
    const char* reply;
    std::vector<std::string> rows;  // "id" attributes of the rows seen, in order
};

void PrintTo(const EnvelopeCase& c, std::ostream* os) { *os << c.name; }

class EnvelopeTest : public ::testing::TestWithParam<EnvelopeCase> {
protected:
    void SetUp() override { serverdbLibraries(); }
};

TEST_P(EnvelopeTest, VisitsRowsDirectlyUnderData) {
    const EnvelopeCase& c = GetParam();
    xmldoc_ptr doc(parseEnvelope(c.reply));
    ASSERT_TRUE(doc);
    std::vector<std::string> seen;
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
        xmldoc_ptr doc(parseEnvelope(reply));
        ::testing::internal::GetCapturedStderr();
        EXPECT_FALSE(doc) << reply;
    }
    EXPECT_EQ(parseEnvelope(nullptr), nullptr);
}

TEST_F(EnvelopeTest, AbsentAttributeIsToldApartFromEmpty) {
    xmldoc_ptr doc(parseEnvelope("<r><data><row FID='' FNOW='1'/></data></r>"));
    ASSERT_TRUE(doc);
    int rows = 0;
    forEachRow(doc.get(), [&](xmlNodePtr row) {
        ++rows;
        RowAttr empty(row, "FID"), set(row, "FNOW"), absent(row, "FDAY");
        EXPECT_TRUE(empty.present());
        EXPECT_STREQ(empty.text(), "");
        EXPECT_TRUE(set.present());
        EXPECT_EQ(set.first(), '1');
        EXPECT_FALSE(absent.present());
        EXPECT_STREQ(absent.text(), "");
        EXPECT_EQ(absent.first(), '\0');
    });
    EXPECT_EQ(rows, 1);
}

// ---------------------------------------------------------------- loopback server

// A loopback port with nobody listening.
int refusedPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

const char* kTwoPhones =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><root><data>"
    "<row FID=\"0001\" FNOTID=\"tok-a\"/><row FID=\"0001\" FNOTID=\"tok-b\"/></data></root>";

class ServerDataTest : public ::testing::Test {
protected:
    void SetUp() override {
        serverdbLibraries();
        ASSERT_TRUE(server_.ok());
        std::memcpy(savedAddress_, serverAddress, sizeof serverAddress);
        SET_TEXT(config.form, kPrefix);
        config.httpTimeout = 10;
        SET_TEXT(config.httpCa, tlstest::TestCert::get().caPath().c_str());
        SET_TEXT(serverAddress, (server_.base() + "/CID/").c_str());
        std::memset(&g_result, 0, sizeof g_result);
        resetDoorState();
    }
    void TearDown() override { std::memcpy(serverAddress, savedAddress_, sizeof serverAddress); }

    SavedSettings saved_;
    char savedAddress_[sizeof serverAddress] = {};
    LoopbackHttp server_;
};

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

TEST_F(ServerDataTest, KindOneResultIsTheRegistryHandlersResult) {
    server_.reply("/CID/getNoti.asp", {200, kTwoPhones, false});
    EXPECT_EQ(getServerData("f1=00000001001", 1), 0);
    EXPECT_EQ(g_result.count, 2);
    EXPECT_STREQ(g_result.tokens[1], "tok-b");

    server_.reply("/CID/getNoti.asp", {200, "<root><data/></root>", false});
    EXPECT_EQ(getServerData("f1=00000001001", 1), 1);
    EXPECT_EQ(g_result.count, 0);
}

TEST_F(ServerDataTest, ErrorStatusIsHandledLikeAnyReply) {
    server_.reply("/CID/getNoti.asp", {500, kTwoPhones, false});
    EXPECT_EQ(getServerData("f1=1", 1), 0);
    EXPECT_EQ(g_result.count, 2);

    server_.reply("/CID/getNoti.asp", {404, "<html><body>Not Found</body>", false});
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(getServerData("f1=1", 1), 1);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("Failed to parse NotiID XML\n"), std::string::npos);
}

TEST_F(ServerDataTest, EmptyBodyReachesTheHandlerAsEmptyText) {
    server_.reply("/CID/getNoti.asp", {200, "", false});
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(getServerData("f1=1", 1), 1);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("Failed to parse NotiID XML\n"), std::string::npos);
}

// The line after a failed transfer: method, address and reason.
std::string failedLine(const char* method, const std::string& url, CURLcode res) {
    return std::string("request failed: ") + method + " " + url + " (" + curl_easy_strerror(res) + ")\n";
}

TEST_F(ServerDataTest, RefusedConnectionPrintsTheFailureAndSkipsTheHandler) {
    const std::string base = "https://127.0.0.1:" + std::to_string(refusedPort()) + "/CID/";
    SET_TEXT(serverAddress, base.c_str());
    g_result.count = 1;
    SET_TEXT(g_result.tokens[0], "kept");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(getServerData("f1=1", 1), 0);
    const std::string err = ::testing::internal::GetCapturedStderr();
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

TEST_F(ServerDataTest, HistoryThatDidNotReachTheServerIsKept) {
    const std::string dir = makeScratchDir("outbox-transport");
    ASSERT_FALSE(dir.empty());
    const std::string path = dir + "/outbox";
    std::vector<std::pair<int, std::string>> kept;
    {
        Outbox box(path, 100);
        outboxUse(&box);
        server_.reply("/CID/insertCIDINDATA.asp", {500, "busy", false});
        server_.reply("/CID/insertCIDLog.asp", {404, "gone", false});
        server_.reply("/CID/updateDoorStatus.asp", {503, "busy", false});
        ::testing::internal::CaptureStdout();
        getServerData("f1=server-error", 7);
        getServerData("f1=not-found", 5);   // a reply: the server has it
        getServerData("f1=door", 0);        // state, not history
        config.httpTimeout = 1;
        server_.reply("/CID/insertCIDLog.asp", {.hang = true});
        getServerData("f1=timed-out", 5);
        SET_TEXT(serverAddress, "http://127.0.0.1:1/CID/");
        getServerData("f1=refused", 7);
        const std::string out = ::testing::internal::GetCapturedStdout();
        outboxUse(nullptr);
        for (const OutboxRecord& r : box.records()) kept.emplace_back(r.kind, r.data);
        EXPECT_NE(out.find("outbox: kept insertCIDINDATA.asp (3 waiting)\n"), std::string::npos) << out;
    }
    EXPECT_EQ(kept, (std::vector<std::pair<int, std::string>>{
                        {7, "f1=server-error"}, {5, "f1=timed-out"}, {7, "f1=refused"}}));
    removeScratchDir(dir);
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

// ---------------------------------------------------------------- text fetch and base address

TEST_F(ServerDataTest, ReadWebTextGetsTheBodyAndAnErrorStatusIsAFailedRead) {
    server_.reply("/CID/serveradd.txt", {200, "https://mgmt.example:8443", false});
    char* text = read_web_text((server_.base() + "/CID/serveradd.txt").c_str());
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "https://mgmt.example:8443");
    std::free(text);

    // Below 400 the body is the text; from 400 on the error page is not.
    const struct {
        int status;
        bool read;
    } cases[] = {{204, true}, {399, true}, {400, false}, {404, false}, {500, false}, {503, false}};
    for (const auto& c : cases) {
        const std::string path = "/CID/s" + std::to_string(c.status) + ".txt";
        server_.reply(path, {c.status, "page", false});
        ::testing::internal::CaptureStderr();
        text = read_web_text((server_.base() + path).c_str());
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(server_.requests().back().method, "GET");
        if (c.read) {
            ASSERT_NE(text, nullptr) << c.status;
            EXPECT_STREQ(text, c.status == 204 ? "" : "page") << c.status;
            EXPECT_EQ(err, "") << c.status;
        } else {
            EXPECT_EQ(text, nullptr) << c.status;
            EXPECT_EQ(err, "request failed: GET " + server_.base() + path + " (HTTP status " +
                               std::to_string(c.status) + ")\n");
        }
        std::free(text);
    }
}

TEST_F(ServerDataTest, ReadWebTextFailureIsOneLineNamingThePeer) {
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    const std::string refused = "https://127.0.0.1:" + std::to_string(refusedPort()) + "/x";
    EXPECT_EQ(read_web_text(refused.c_str()), nullptr);
    EXPECT_EQ(read_web_text(""), nullptr);
    EXPECT_EQ(read_web_text(nullptr), nullptr);
    server_.reply("/huge", {200, std::string(kMaxReplyBytes + 1, 'h'), false});
    EXPECT_EQ(read_web_text((server_.base() + "/huge").c_str()), nullptr);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              failedLine("GET", refused, CURLE_COULDNT_CONNECT) +
                  "request failed: GET (not an address) (" + curl_easy_strerror(CURLE_URL_MALFORMAT) + ")\n" +
                  "request failed: GET " + server_.base() + "/huge (reply longer than its buffer)\n");
}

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
        ASSERT_NE(reason, nullptr);
        EXPECT_NE(std::string(reason).find(c.reason), std::string::npos) << reason;
        EXPECT_EQ(std::string(out), before) << "a refused text leaves the destination alone";
    }
}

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
    SET_TEXT(serverAddress, "something else");
    initServerAddress();
    EXPECT_STREQ(serverAddress, "https://default.invalid/CID/");
}

// ---------------------------------------------------------------- pooled handles

// Discards a reply.
size_t discard(void*, size_t size, size_t count, void*) { return size * count; }

CURLcode getWith(const HttpHandle& h, const std::string& url) {
    curl_easy_setopt(h.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, discard);
    return curl_easy_perform(h.get());
}

TEST_F(ServerDataTest, RequestsOneAfterAnotherShareOneConnection) {
    server_.reply("/CID/updateVersion.asp", {200, "ok", false});
    server_.reply("/CID/getNoti.asp", {200, kTwoPhones, false});
    server_.reply("/CID/serveradd.txt", {200, "https://x.example", false});
    ::testing::internal::CaptureStderr();
    for (int i = 0; i < 3; ++i) getServerData("f1=v", 9);
    getServerData("f1=00000001001", 1);
    char* text = read_web_text((server_.base() + "/CID/serveradd.txt").c_str());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "https://x.example");
    std::free(text);
    EXPECT_EQ(g_result.count, 2);
    EXPECT_EQ(server_.requests().size(), 5u);
    EXPECT_EQ(server_.connections(), 1);
}

TEST_F(ServerDataTest, HandlesShareTlsSessionsWhereLibcurlAllowsIt) {
    server_.reply("/a", {200, "a", false});
    HttpHandle first = takeHttpHandle();
    ASSERT_TRUE(first);
    ASSERT_EQ(getWith(first, server_.base() + "/a"), CURLE_OK);
    // The first handle is still held, so this is another one with no connection here.
    HttpHandle second = takeHttpHandle();
    ASSERT_TRUE(second);
    ASSERT_NE(first.get(), second.get());
    ASSERT_EQ(getWith(second, server_.base() + "/a"), CURLE_OK);
    EXPECT_EQ(server_.connections(), 2);
    if (httpSharesTlsSessions())
        EXPECT_EQ(server_.resumed(), 1) << "the second connection resumes the first one's TLS session";
    else
        EXPECT_EQ(server_.resumed(), 0) << "this libcurl cannot share sessions between threads safely";
}

TEST_F(ServerDataTest, ConnectionClosedByTheServerIsReopened) {
    struct {
        const char* name;
        LoopbackHttp::Reply reply;
    } cases[] = {
        // The server ends the connection right after its reply, without saying so.
        {"ClosedAfterTheReply", {.body = kTwoPhones, .end = LoopbackHttp::End::CloseNotify}},
        // The server drops a kept connection just as the next request arrives on it.
        {"ClosedWhenTheNextRequestArrives", {.body = kTwoPhones, .hangUpOnReuse = true}},
    };
    for (const auto& c : cases) {
        LoopbackHttp server;
        ASSERT_TRUE(server.ok());
        SET_TEXT(serverAddress, (server.base() + "/CID/").c_str());
        server.reply("/CID/getNoti.asp", c.reply);
        for (int i = 0; i < 3; ++i) {
            std::memset(&g_result, 0, sizeof g_result);
            ::testing::internal::CaptureStderr();
            getServerData("f1=00000001001", 1);
            EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << c.name << " request " << i;
            EXPECT_EQ(g_result.count, 2) << c.name << " request " << i;
        }
        EXPECT_EQ(server.requests().size(), 3u) << c.name;
        EXPECT_EQ(server.connections(), 3) << c.name << ": each request on a fresh connection";
    }
}

TEST_F(ServerDataTest, AReplyIsNeverTakenFromAConnectionHoldingUnreadBytes) {
    const std::string strayRows =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><root><data>"
        "<row FID=\"0666\" FNOTID=\"tok-stray\"/></data></root>";
    const std::string strayReply = "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: " +
                                   std::to_string(strayRows.size()) + "\r\n\r\n" + strayRows;
    const std::string page = "<html><body>408 Request Timeout</body></html>";
    const std::string timeoutPage = "HTTP/1.1 408 Request Timeout\r\nContent-Type: text/html\r\nContent-Length: " +
                                    std::to_string(page.size()) + "\r\nConnection: close\r\n\r\n" + page;
    struct {
        const char* name;
        std::string stray;
        int afterMs;
        bool closes;
        int pauseMs;  // between requests
    } cases[] = {
        // A second reply written on the idle connection 50 ms after the real one.
        {"SecondReplyLater", strayReply, 50, false, 150},
        // The second reply is there as soon as the first: noticed when the handle comes back.
        {"SecondReplyAtOnce", strayReply, 0, false, 0},
        // Two stray bytes after each body.
        {"LineEndAfterTheBody", "\r\n", 0, false, 0},
        {"LineEndAfterTheBodyLater", "\r\n", 20, false, 100},
        // An idle connection answered with an error page, then closed.
        {"TimeoutPageWhenIdle", timeoutPage, 50, true, 150},
    };
    for (const auto& c : cases) {
        LoopbackHttp server;
        ASSERT_TRUE(server.ok());
        SET_TEXT(serverAddress, (server.base() + "/CID/").c_str());
        LoopbackHttp::Reply reply{200, kTwoPhones};
        reply.stray = c.stray;
        reply.strayAfterMs = c.afterMs;
        reply.strayCloses = c.closes;
        server.reply("/CID/getNoti.asp", reply);
        for (int i = 0; i < 4; ++i) {
            std::memset(&g_result, 0, sizeof g_result);
            ::testing::internal::CaptureStderr();
            getServerData("f1=00000001001", 1);
            EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << c.name << " request " << i;
            EXPECT_EQ(g_result.count, 2) << c.name << " request " << i;
            EXPECT_STREQ(g_result.fid, "0001") << c.name << " request " << i;
            EXPECT_STREQ(g_result.tokens[0], "tok-a") << c.name << " request " << i;
            std::this_thread::sleep_for(std::chrono::milliseconds(c.pauseMs));
        }
        EXPECT_EQ(server.requests().size(), 4u) << c.name << ": each request reached the server once";
    }
}

TEST(HttpSocketsCleanTest, OnlyAQuietOpenConnectionIsClean) {
    struct Case {
        const char* name;
        std::string waiting;  // written by the peer
        bool peerCloses;
        bool clean;
    } cases[] = {
        {"Quiet", "", false, true},
        {"OneByteWaiting", "\n", false, false},
        {"AReplyWaiting", "HTTP/1.1 200 OK\r\n\r\n", false, false},
        {"PeerClosed", "", true, false},
        {"BytesThenClose", "x", true, false},
    };
    for (const Case& c : cases) {
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        if (!c.waiting.empty()) {
            ASSERT_EQ(::write(pair[1], c.waiting.data(), c.waiting.size()), (ssize_t)c.waiting.size());
        }
        if (c.peerCloses) ::close(pair[1]);
        const int quiet[2] = {pair[0], pair[0]};
        EXPECT_EQ(httpSocketsClean(quiet, 1), c.clean) << c.name;
        EXPECT_EQ(httpSocketsClean(quiet, 2), c.clean) << c.name << " (twice: the look reads nothing)";
        if (!c.peerCloses) ::close(pair[1]);
        ::close(pair[0]);
    }
    EXPECT_TRUE(httpSocketsClean(nullptr, 0));
    const int none[1] = {-1};
    EXPECT_FALSE(httpSocketsClean(none, 1)) << "a number that is no socket";
}

TEST_F(ServerDataTest, ConcurrentRequestsKeepTheirConnections) {
    // No more threads than the pool keeps idle: no handle is ever cleaned up,
    // so no more handles (and connections) exist than the pool can keep.
    constexpr int kThreads = static_cast<int>(kHttpPoolIdle) - 1, kEach = 10;
    server_.reply("/CID/updateDoorStatus.asp", {200, "ok", false});
    server_.reply("/CID/updateVersion.asp", {200, "ok", false});
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &failed] {
            for (int i = 0; i < kEach; ++i) {
                const std::string data = "f1=t" + std::to_string(t) + "r" + std::to_string(i);
                // Report kinds only: the registry is loaded once at start-up on
                // the main thread, so its handler is not one to run concurrently.
                getServerData(data.c_str(), i % 2 ? 9 : 0);
                HttpHandle h = takeHttpHandle();
                if (!h) failed.fetch_add(1);
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(server_.requests().size(), static_cast<size_t>(kThreads * kEach));
    EXPECT_LE(server_.connections(), static_cast<int>(kHttpPoolIdle));
}

TEST(HttpPoolTest, KeepsABoundedNumberOfIdleHandles) {
    serverdbLibraries();
    std::vector<HttpHandle> busy;
    for (size_t i = 0; i < kHttpPoolIdle + 3; ++i) {
        busy.push_back(takeHttpHandle());
        ASSERT_TRUE(busy.back());
    }
    EXPECT_EQ(httpPoolIdle(), 0u) << "every idle handle was taken";
    for (size_t i = 0; i < busy.size(); ++i)
        for (size_t j = i + 1; j < busy.size(); ++j) EXPECT_NE(busy[i].get(), busy[j].get());
    HttpHandle moved = std::move(busy.front());
    EXPECT_FALSE(busy.front());
    EXPECT_TRUE(moved);
    busy.clear();  // more handles come back than the pool keeps
    EXPECT_EQ(httpPoolIdle(), kHttpPoolIdle);
    moved.reset();
    EXPECT_EQ(httpPoolIdle(), kHttpPoolIdle);
    EXPECT_FALSE(moved);
    moved.reset();  // a second reset of an empty owner does nothing
    EXPECT_EQ(httpPoolIdle(), kHttpPoolIdle);
    HttpHandle again = takeHttpHandle();
    EXPECT_TRUE(again);
    EXPECT_EQ(httpPoolIdle(), kHttpPoolIdle - 1);
}

// ---------------------------------------------------------------- stop requests

// Sets stop_flag (now or after a pause) and clears it again at the end of the scope.
class ScopedStop {
public:
    explicit ScopedStop(std::chrono::milliseconds after = std::chrono::milliseconds(0)) {
        if (after.count() == 0) {
            stop_flag.store(1);
        } else {
            setter_ = std::thread([after] {
                std::this_thread::sleep_for(after);
                stop_flag.store(1);
            });
        }
    }
    ~ScopedStop() {
        if (setter_.joinable()) setter_.join();
        stop_flag.store(0);
    }

private:
    std::thread setter_;
};

std::atomic<bool> gCheckSaysStop{false};

TEST_F(ServerDataTest, StopEndsATransferUnderWay) {
    config.httpTimeout = 30;
    server_.reply("/CID/schedule.asp", {.hang = true});
    EffectsRecorder rec;
    ScopedServerEffects fx(rec.effects());
    const std::string aborted =
        std::string("curl_easy_perform() failed: ") + curl_easy_strerror(CURLE_ABORTED_BY_CALLBACK) + "\n";
    for (const char* how : {"stop_flag", "stop check"}) {
        std::chrono::steady_clock::duration took;
        std::string err;
        {
            std::unique_ptr<ScopedStop> stop;
            std::thread checkSetter;
            if (std::string(how) == "stop_flag") {
                stop = std::make_unique<ScopedStop>(std::chrono::milliseconds(300));
            } else {
                setHttpStopCheck(+[] { return gCheckSaysStop.load(); });
                checkSetter = std::thread([] {
                    std::this_thread::sleep_for(std::chrono::milliseconds(300));
                    gCheckSaysStop.store(true);
                });
            }
            ::testing::internal::CaptureStderr();
            const auto start = std::chrono::steady_clock::now();
            getServerData("todayweek=FMON", 2);
            took = std::chrono::steady_clock::now() - start;
            err = ::testing::internal::GetCapturedStderr();
            if (checkSetter.joinable()) checkSetter.join();
            setHttpStopCheck(nullptr);
            gCheckSaysStop.store(false);
        }
        EXPECT_EQ(err, aborted) << how;
        // The check runs about once a second while nothing moves; the limit is 30 s.
        EXPECT_LT(took, std::chrono::seconds(5)) << how;
        EXPECT_TRUE(rec.events().empty()) << how;
    }
    // Without a stop the same handles work as before.
    server_.reply("/CID/schedule.asp", {200, "<root><data/></root>", false});
    ::testing::internal::CaptureStderr();
    getServerData("todayweek=FMON", 2);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(ServerDataTest, FinalRequestsRunThroughAStopWithinTheirLimit) {
    config.httpTimeout = 30;
    ScopedStop stop;
    server_.reply("/CID/insertCIDLog.asp", {200, "ok", false});
    server_.reply("/CID/updateVersion.asp", {.hang = true});
    ::testing::internal::CaptureStderr();
    {
        HttpFinalRequests last(2000);
        getServerData("f2=End", 5);
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ASSERT_EQ(server_.requests().size(), 1u);
    EXPECT_EQ(server_.requests()[0].body, std::string(kPrefix) + "&f2=End");

    // Outside the scope the stop holds again.
    ::testing::internal::CaptureStderr();
    getServerData("f2=after", 5);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              std::string("curl_easy_perform() failed: ") + curl_easy_strerror(CURLE_ABORTED_BY_CALLBACK) + "\n");

    // A server that never answers holds a final request only for its limit.
    ::testing::internal::CaptureStderr();
    const auto start = std::chrono::steady_clock::now();
    {
        HttpFinalRequests last(1000);
        getServerData("f1=v", 9);
    }
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              std::string("curl_easy_perform() failed: ") + curl_easy_strerror(CURLE_OPERATION_TIMEDOUT) + "\n" +
                  failedLine("POST", server_.base() + "/CID/updateVersion.asp", CURLE_OPERATION_TIMEDOUT));
    EXPECT_GE(took, std::chrono::milliseconds(900));
    EXPECT_LT(took, std::chrono::seconds(6));
}

// ---------------------------------------------------------------- HTTP options

TEST(HttpSettingsTest, CleartextIsRefusedBeforeAnythingIsSent) {
    serverdbLibraries();
    SavedSettings saved;
    char savedAddress[sizeof serverAddress];
    std::memcpy(savedAddress, serverAddress, sizeof serverAddress);
    config.httpTimeout = 10;
    LoopbackHttp plain(LoopbackHttp::Scheme::Plain);
    ASSERT_TRUE(plain.ok());
    plain.reply("/CID/updateVersion.asp", {200, "ok", false});
    plain.reply("/ip", {200, "203.0.113.9", false});
    SET_TEXT(serverAddress, (plain.base() + "/CID/").c_str());

    ::testing::internal::CaptureStderr();
    getServerData("f1=v", 9);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              std::string("curl_easy_perform() failed: ") + curl_easy_strerror(CURLE_UNSUPPORTED_PROTOCOL) + "\n" +
                  failedLine("POST", plain.base() + "/CID/updateVersion.asp", CURLE_UNSUPPORTED_PROTOCOL));
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(read_web_text((plain.base() + "/CID/serveradd.txt").c_str()), nullptr);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              failedLine("GET", plain.base() + "/CID/serveradd.txt", CURLE_UNSUPPORTED_PROTOCOL));
    // The common options of every other request (the push sender's too).
    curl_ptr direct(curl_easy_init());
    ASSERT_TRUE(direct);
    applyHttpSettings(direct.get());
    curl_easy_setopt(direct.get(), CURLOPT_URL, (plain.base() + "/ip").c_str());
    curl_easy_setopt(direct.get(), CURLOPT_WRITEFUNCTION, discard);
    EXPECT_EQ(curl_easy_perform(direct.get()), CURLE_UNSUPPORTED_PROTOCOL);
    EXPECT_EQ(plain.connections(), 0) << "nothing reached the cleartext listener";

    // The public-address echo may answer in cleartext.
    SET_TEXT(config.publicIpUrl, (plain.base() + "/ip").c_str());
    std::memset(publicIP, 0, sizeof publicIP);
    getPublicIP();
    EXPECT_STREQ(publicIP, "203.0.113.9");
    EXPECT_EQ(plain.connections(), 1);
    std::memcpy(serverAddress, savedAddress, sizeof serverAddress);
}

TEST(HttpSettingsTest, CleartextSettingsAreToldOnceEach) {
    SavedSettings saved;
    SET_TEXT(config.serverUrl, "https://mgmt.example/CID/");
    SET_TEXT(config.addressFile, "HTTPS://files.example/CID/serveradd.txt");
    SET_TEXT(config.tokenUrl, "https://oauth.example/token");
    SET_TEXT(config.fcmUrl, "https://fcm.example");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(refuseCleartextSettings(), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

    SET_TEXT(config.serverUrl, "http://mgmt.example/CID/");
    SET_TEXT(config.fcmUrl, "fcm.example");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(refuseCleartextSettings(), 2);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[SERVER] url refused: \"http://mgmt.example/CID/\" is not an https:// address; nothing is sent to it\n"
              "[PUSH] fcmUrl refused: \"fcm.example\" is not an https:// address; nothing is sent to it\n");
}


TEST(HttpSettingsTest, TimeoutAppliesToTextFetch) {
    serverdbLibraries();
    SavedSettings saved;
    config.httpTimeout = 1;
    SET_TEXT(config.httpCa, tlstest::TestCert::get().caPath().c_str());
    LoopbackHttp server;
    ASSERT_TRUE(server.ok());
    server.reply("/slow", {.hang = true});
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(read_web_text((server.base() + "/slow").c_str()), nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
}

}  // namespace

namespace {

// An address that comes from outside cannot turn a web request into a local
// file read or another protocol.
TEST(HttpSettingsTest, OnlyWebProtocolsAreFetched) {
    serverdbLibraries();
    SavedSettings saved;
    char path[] = "/tmp/vexlon-proto-XXXXXX";
    int f = mkstemp(path);
    ASSERT_GE(f, 0);
    ASSERT_EQ(write(f, "secret", 6), 6);
    close(f);
    const std::string url = std::string("file://") + path;
    EXPECT_EQ(read_web_text(url.c_str()), nullptr);
    // Without the restriction the same fetch works, so the check above is the option's doing.
    curl_ptr plain(curl_easy_init());
    ASSERT_TRUE(plain);
    curl_easy_setopt(plain.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(plain.get(), CURLOPT_WRITEFUNCTION,
                     +[](void*, size_t s, size_t n, void*) { return s * n; });
    EXPECT_EQ(curl_easy_perform(plain.get()), CURLE_OK);
    unlink(path);
}

}  // namespace

namespace {

// The address of the handle's last request, for telling handles apart.
CURL* takenFor(const std::string& url, bool noWait) {
    if (noWait) {
        HttpNoSettleWait now(url.c_str());
        HttpHandle h = takeHttpHandle();
        return h.get();
    }
    HttpHandle h = takeHttpHandle();
    return h.get();
}

}  // namespace

TEST_F(ServerDataTest, ACallerTakesAHandleThatNeedsNoWatch) {
    server_.reply("/a", {200, "a", false});
    const std::string url = server_.base() + "/a";
    CURL* used = nullptr;
    // Right after a reply the handle that brought it would be watched for
    // the rest of the settle moment: a caller's request takes a fresh handle.
    bool young = false;
    for (int attempt = 0; attempt < 20 && !young; ++attempt) {
        {
            HttpHandle h = takeHttpHandle();
            ASSERT_TRUE(h);
            ASSERT_EQ(getWith(h, url), CURLE_OK);
            used = h.get();
        }
        const auto back = std::chrono::steady_clock::now();
        HttpNoSettleWait now(url.c_str());
        HttpHandle h = takeHttpHandle();
        // Only meaningful while the reply is younger than the moment (a slow,
        // loaded machine may take longer to get here).
        young = std::chrono::steady_clock::now() - back < std::chrono::milliseconds(15);
        if (young) {
            EXPECT_NE(h.get(), used);
        }
    }
    EXPECT_TRUE(young) << "never got back within the settle moment";
    // Once the moment is over the same handle serves a caller at once, but
    // not for another origin.
    {
        HttpHandle h = takeHttpHandle();
        ASSERT_EQ(getWith(h, url), CURLE_OK);
        used = h.get();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    EXPECT_NE(takenFor("https://other.invalid/CID/", true), used);
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    EXPECT_EQ(takenFor(url, true), used);
    // Any other request still takes the most recent handle, watched.
    {
        HttpHandle h = takeHttpHandle();
        ASSERT_EQ(getWith(h, url), CURLE_OK);
        used = h.get();
    }
    EXPECT_EQ(takenFor(url, false), used);
}

TEST_F(ServerDataTest, RecordsHandedOverGoOutInOrderAndTheStopSendsTheRest) {
    const std::string dir = makeScratchDir("outbox-handover");
    ASSERT_FALSE(dir.empty());
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(dir.c_str()), 0);
    config.outboxMax = 100;
    server_.reply("/CID/insertCIDINDATA.asp", {200, "ok", false});
    ::testing::internal::CaptureStdout();
    // Without the sending thread nothing is taken: the caller sends it.
    EXPECT_FALSE(outboxHandOver("f1=direct", 7));
    outboxStart();
    for (int i = 0; i < 6; ++i) EXPECT_TRUE(outboxHandOver(("f1=r" + std::to_string(i)).c_str(), 7));
    // The call record leaves through the thread as well.
    inTelStore("01012345678");
    insertCIDINDATAToServer();
    inTelClear();
    // The stop comes at once: what the thread has not sent yet, the stop does.
    outboxStop();
    EXPECT_FALSE(outboxHandOver("f1=after", 7));
    ::testing::internal::GetCapturedStdout();
    outboxUse(nullptr);
    ASSERT_EQ(chdir(cwd), 0);
    std::vector<std::string> bodies;
    for (const auto& s : server_.requests()) bodies.push_back(s.body);
    ASSERT_EQ(bodies.size(), 7u);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(bodies[i], std::string(kPrefix) + "&f1=r" + std::to_string(i));
    EXPECT_NE(bodies[6].find("&f3=01012345678&f4="), std::string::npos) << bodies[6];
    removeScratchDir(dir);
}
