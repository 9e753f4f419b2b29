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

#include "function/handles.h"
#include "function/httpOptions.h"
#include "readwebtextfile/readWebText.h"
#include "serverDB/outbox.h"
#include "serverDB/reports.h"
#include "serverDB/rowAttr.h"
#include "serverDB/transport.h"
#include "serverdb_test_support.h"

namespace {

constexpr const char* kPrefix = "r7=8514&n6=71354963943";

// ---------------------------------------------------------------- encodings

struct EncodeCase {
    const char* name;
    const char* source;
    size_t cap;
    const char* expected;
};

void PrintTo(const EncodeCase& c, std::ostream* os) { *os << c.name; }

class EncodeSpaceTest : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(EncodeSpaceTest, Encodes) {
    const EncodeCase& c = GetParam();
    char out[300];
    std::memset(out, 'X', sizeof out);
    encodeSpace(c.source, out, c.cap);
    EXPECT_STREQ(out, c.expected);
    EXPECT_EQ(out[c.cap], 'X') << "wrote past the capacity";
}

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

TEST_P(EncodeFormValueTest, Encodes) {
    const EncodeCase& c = GetParam();
    char out[300];
    std::memset(out, 'X', sizeof out);
    encodeFormValue(c.source, out, c.cap);
    EXPECT_STREQ(out, c.expected);
    EXPECT_EQ(out[c.cap], 'X') << "wrote past the capacity";
}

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

// A tiny HTTP/1.1 server on 127.0.0.1 that answers one request per connection
// from a reply table keyed by path, and records what it got. Every wait is bounded.
class LoopbackHttp {
public:
    struct Reply {
        int status = 200;
        std::string body;
        bool hang = false;  // read the request, never answer
    };
    struct Seen {
        std::string method, path, headers, body;
    };

    LoopbackHttp() {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = 0;
        ok_ = ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
              ::listen(listener_, 16) == 0;
        socklen_t len = sizeof addr;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~LoopbackHttp() {
        stop_ = true;
        thread_.join();
        ::close(listener_);
    }

    bool ok() const { return ok_; }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    void reply(const std::string& path, Reply r) {
        std::lock_guard<std::mutex> lock(mutex_);
        replies_[path] = std::move(r);
    }
    std::vector<Seen> seen() {
        std::lock_guard<std::mutex> lock(mutex_);
        return seen_;
    }

private:
    static constexpr auto kLife = std::chrono::seconds(60);

    bool waitReadable(int fd, int ms) {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, ms) > 0;
    }

    void run() {
        const auto end = std::chrono::steady_clock::now() + kLife;
        while (!stop_ && std::chrono::steady_clock::now() < end) {
            if (!waitReadable(listener_, 50)) continue;
            int fd = ::accept(listener_, nullptr, nullptr);
            if (fd < 0) continue;
            serve(fd);
            ::close(fd);
        }
    }

    void serve(int fd) {
        std::string in;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        size_t headerEnd = std::string::npos;
        size_t want = 0;
        char chunk[4096];
        while (!stop_ && std::chrono::steady_clock::now() < deadline) {
            if (headerEnd != std::string::npos && in.size() >= headerEnd + 4 + want) break;
            if (!waitReadable(fd, 50)) continue;
            ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) return;
            in.append(chunk, static_cast<size_t>(n));
            if (headerEnd == std::string::npos && (headerEnd = in.find("\r\n\r\n")) != std::string::npos) {
                std::string lower = in.substr(0, headerEnd);
                for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
                size_t at = lower.find("content-length:");
                if (at != std::string::npos) want = std::strtoul(lower.c_str() + at + 15, nullptr, 10);
            }
        }
        if (headerEnd == std::string::npos) return;
        Seen s;
        const std::string head = in.substr(0, headerEnd);
        const size_t sp1 = head.find(' '), sp2 = head.find(' ', sp1 + 1);
        s.method = head.substr(0, sp1);
        s.path = head.substr(sp1 + 1, sp2 - sp1 - 1);
        s.headers = head;
        s.body = in.substr(headerEnd + 4);
        Reply r;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            seen_.push_back(s);
            auto it = replies_.find(s.path);
            if (it != replies_.end()) r = it->second;
        }
        if (r.hang) {
            // Hold the connection until the client gives up or the server stops.
            while (!stop_ && std::chrono::steady_clock::now() < deadline + kLife) {
                if (waitReadable(fd, 50) && ::recv(fd, chunk, sizeof chunk, 0) <= 0) return;
            }
            return;
        }
        std::string out = "HTTP/1.1 " + std::to_string(r.status) + " X\r\nContent-Type: text/xml\r\n" +
                          "Content-Length: " + std::to_string(r.body.size()) + "\r\nConnection: close\r\n\r\n" +
                          r.body;
        timeval tv{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        size_t sent = 0;
        while (sent < out.size()) {
            ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return;  // the client gave up
            sent += static_cast<size_t>(n);
        }
    }

    int listener_ = -1;
    int port_ = 0;
    bool ok_ = false;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::map<std::string, Reply> replies_;
    std::vector<Seen> seen_;
};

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
        config.httpCa[0] = '\0';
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
    auto seen = server_.seen();
    ASSERT_EQ(seen.size(), kinds.size());
    for (size_t i = 0; i < kinds.size(); ++i) {
        EXPECT_EQ(seen[i].method, "POST");
        EXPECT_EQ(seen[i].path, paths[kinds[i]]);
        EXPECT_EQ(seen[i].body, "r7=8514&n6=71354963943&f1=1&f2=0001");
        EXPECT_NE(seen[i].headers.find("application/x-www-form-urlencoded"), std::string::npos);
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

TEST_F(ServerDataTest, RefusedConnectionPrintsTheFailureAndSkipsTheHandler) {
    SET_TEXT(serverAddress, ("http://127.0.0.1:" + std::to_string(refusedPort()) + "/CID/").c_str());
    g_result.count = 1;
    SET_TEXT(g_result.tokens[0], "kept");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(getServerData("f1=1", 1), 0);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, std::string("curl_easy_perform() failed: ") + curl_easy_strerror(CURLE_COULDNT_CONNECT) + "\n");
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
    EXPECT_EQ(err, std::string("curl_easy_perform() failed: ") + curl_easy_strerror(CURLE_WRITE_ERROR) + "\n");
    EXPECT_EQ(g_result.count, 0);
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
    server_.reply("/CID/schedule.asp", {200, "", true});
    EffectsRecorder rec;
    ScopedServerEffects fx(rec.effects());
    iUpdate = 2;
    ::testing::internal::CaptureStderr();
    const auto start = std::chrono::steady_clock::now();
    getServerData("todayweek=FMON", 2);
    const auto took = std::chrono::steady_clock::now() - start;
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, std::string("curl_easy_perform() failed: ") + curl_easy_strerror(CURLE_OPERATION_TIMEDOUT) + "\n");
    EXPECT_LT(took, std::chrono::seconds(8));
    EXPECT_TRUE(rec.events().empty());
    EXPECT_EQ(iUpdate.load(), 2) << "the schedule handler did not run";
}

TEST_F(ServerDataTest, KindOutsideTheTableSendsNothing) {
    EXPECT_EQ(getServerData("f1=1", 10), 0);
    EXPECT_EQ(getServerData("f1=1", -1), 0);
    EXPECT_TRUE(server_.seen().empty());
}

TEST_F(ServerDataTest, HistoryThatDidNotReachTheServerIsKept) {
    char dir[] = "/tmp/outbox-transport-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/outbox";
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
        server_.reply("/CID/insertCIDLog.asp", {200, "", true});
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
    std::remove(path.c_str());
    rmdir(dir);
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
    auto seen = server_.seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].path, "/CID/checkBlack.asp");
    EXPECT_EQ(seen[1].path, "/CID/updateDoorStatus.asp");
    EXPECT_EQ(seen[1].body, "r7=8514&n6=71354963943&f1=1&f2=0001");
    EXPECT_EQ(rec.events(), (std::vector<std::string>{"relayOn", "push:"}));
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
    auto seen = server_.seen();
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

TEST_F(ServerDataTest, ReadWebTextGetsTheBodyWhateverTheStatus) {
    server_.reply("/CID/serveradd.txt", {200, "https://mgmt.example:8443", false});
    char* text = read_web_text((server_.base() + "/CID/serveradd.txt").c_str());
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "https://mgmt.example:8443");
    std::free(text);

    server_.reply("/CID/missing.txt", {404, "Not Found", false});
    text = read_web_text((server_.base() + "/CID/missing.txt").c_str());
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "Not Found");
    std::free(text);
    EXPECT_EQ(server_.seen().back().method, "GET");
}

TEST_F(ServerDataTest, ReadWebTextFailsQuietly) {
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(read_web_text(("http://127.0.0.1:" + std::to_string(refusedPort()) + "/x").c_str()), nullptr);
    EXPECT_EQ(read_web_text(""), nullptr);
    EXPECT_EQ(read_web_text(nullptr), nullptr);
    server_.reply("/huge", {200, std::string(kMaxReplyBytes + 1, 'h'), false});
    EXPECT_EQ(read_web_text((server_.base() + "/huge").c_str()), nullptr);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(ServerDataTest, InitServerAddressFromTheAddressFile) {
    struct {
        const char* name;
        int status;
        const char* fileText;
        const char* expected;
    } cases[] = {
        {"Plain", 200, "https://mgmt.example:8443/app", "https://mgmt.example:8443/app/CID/"},
        {"LineBreakKept", 200, "https://mgmt.example\n", "https://mgmt.example\n/CID/"},
        {"EmptyFile", 200, "", "/CID/"},
        {"ErrorPageTakenAsText", 404, "Not Found", "Not Found/CID/"},
    };
    SET_TEXT(config.serverUrl, "https://default.invalid/CID/");
    SET_TEXT(config.addressFile, (server_.base() + "/CID/serveradd.txt").c_str());
    for (const auto& c : cases) {
        server_.reply("/CID/serveradd.txt", {c.status, c.fileText, false});
        initServerAddress();
        EXPECT_STREQ(serverAddress, c.expected) << c.name;
    }

    const std::string longText(300, 'a');
    server_.reply("/CID/serveradd.txt", {200, longText, false});
    initServerAddress();
    EXPECT_EQ(std::string(serverAddress), longText.substr(0, 254));
}

TEST_F(ServerDataTest, UnreachableAddressFileKeepsTheDefault) {
    SET_TEXT(config.serverUrl, "https://default.invalid/CID/");
    SET_TEXT(config.addressFile, ("http://127.0.0.1:" + std::to_string(refusedPort()) + "/CID/serveradd.txt").c_str());
    SET_TEXT(serverAddress, "something else");
    initServerAddress();
    EXPECT_STREQ(serverAddress, "https://default.invalid/CID/");
}

// ---------------------------------------------------------------- HTTP options

TEST(HttpSettingsTest, TimeoutAppliesToTextFetch) {
    serverdbLibraries();
    SavedSettings saved;
    config.httpTimeout = 1;
    config.httpCa[0] = '\0';
    LoopbackHttp server;
    ASSERT_TRUE(server.ok());
    server.reply("/slow", {200, "", true});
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
