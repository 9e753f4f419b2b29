// Replies from a hostile management server or a middlebox on the way: a body
// cut in any framing, documents in other encodings or built from entities,
// header and trailer floods. A scripted TLS peer on loopback writes each
// reply byte for byte and ends the connection as the case says.
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "function/handles.h"
#include "function/httpOptions.h"
#include "loopback_http.h"
#include "readwebtextfile/readWebText.h"
#include "scratch_dir.h"
#include "serverDB/serverData.h"
#include "serverDB/transport.h"
#include "serverdb_test_support.h"

namespace {

using Clock = std::chrono::steady_clock;

using End = LoopbackHttp::End;

// A reply written byte for byte, then the connection ended the given way.
LoopbackHttp::Reply script(std::string bytes, End end = End::CloseNotify) {
    LoopbackHttp::Reply r;
    r.raw = std::move(bytes);
    r.end = end;
    return r;
}

// A TLS peer on 127.0.0.1 that answers every request with the same script.
class ScriptedPeer : public LoopbackHttp {
public:
    explicit ScriptedPeer(Reply reply) : LoopbackHttp([reply](const Request&) { return reply; }) {}
};

const char kBarred[] = "<?xml version=\"1.0\"?><root><data><row FID=\"0001\" FTEL=\"01099998888\"/></data></root>";

std::string withLength(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}
std::string closeDelimited(const std::string& body, const char* version = "HTTP/1.1") {
    return std::string(version) + " 200 OK\r\nContent-Type: text/xml\r\nConnection: close\r\n\r\n" + body;
}
std::string chunked(const std::vector<std::string>& chunks, bool last) {
    std::string out = "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (const std::string& c : chunks) {
        char size[16];
        std::snprintf(size, sizeof size, "%zx\r\n", c.size());
        out += size + c + "\r\n";
    }
    if (last) out += "0\r\n\r\n";
    return out;
}

// UTF-16 of an ASCII text, with its byte-order mark.
std::string utf16(const std::string& ascii, bool bigEndian) {
    std::string out = bigEndian ? std::string("\xFE\xFF", 2) : std::string("\xFF\xFE", 2);
    for (char c : ascii) {
        if (bigEndian) out += '\0';
        out += c;
        if (!bigEndian) out += '\0';
    }
    return out;
}

class HostileReplyTest : public ::testing::Test {
protected:
    void SetUp() override {
        serverdbLibraries();
        SET_TEXT(config.form, "r7=8514&n6=71354963943");
        config.httpTimeout = 10;
        SET_TEXT(config.httpCa, tlstest::TestCert::get().caPath().c_str());
        std::memcpy(savedAddress_, serverAddress, sizeof serverAddress);
        std::memset(&g_result, 0, sizeof g_result);
        resetDoorState();
    }
    void TearDown() override { std::memcpy(serverAddress, savedAddress_, sizeof serverAddress); }

    // The screening of a caller against the peer: the door effects it had and
    // what it wrote on standard error.
    struct Screened {
        std::vector<std::string> events;
        std::string err;
    };
    Screened screen(const LoopbackHttp& peer) {
        SET_TEXT(serverAddress, (peer.base() + "/CID/").c_str());
        EffectsRecorder rec;
        ServerEffects fx = rec.effects();
        fx.request = [](const char* data, int kind) { return getServerData(data, kind); };
        ScopedServerEffects scoped(fx);
        ::testing::internal::CaptureStderr();
        getServerData("f1=00000001001&f2=01099998888", 3);
        Screened s;
        s.err = ::testing::internal::GetCapturedStderr();
        s.events = rec.events();
        return s;
    }

    SavedSettings saved_;
    char savedAddress_[sizeof serverAddress] = {};
};

const std::vector<std::string> kListed = {"blink", "push:Black List"};
const std::vector<std::string> kNotScreened = {};

struct FramingCase {
    const char* name;
    LoopbackHttp::Reply script;
    std::vector<std::string> events;  // the door's effects: none when the transfer failed
    bool trusted = true;               // the peer's certificate is trusted
};

class ReplyFramingTest : public HostileReplyTest, public ::testing::WithParamInterface<FramingCase> {};

// A barred caller stays out whatever happens to the reply's end: a reply
// is either whole and read as listing him, or a failed transfer that opens
// nothing. A reply that only the close ends is whole only with close_notify.
TEST_P(ReplyFramingTest, ABarredCallerIsNeverLetInByACut) {
    ScriptedPeer peer(GetParam().script);
    ASSERT_TRUE(peer.ok());
    if (!GetParam().trusted) config.httpCa[0] = '\0';
    const Screened s = screen(peer);
    EXPECT_EQ(s.events, GetParam().events) << s.err;
    EXPECT_EQ(peer.requests().size(), GetParam().trusted ? 1u : 0u);
    if (GetParam().events.empty()) {
        EXPECT_NE(s.err.find("curl_easy_perform() failed: "), std::string::npos) << s.err;
        EXPECT_EQ(s.err.find("Failed to parse XML"), std::string::npos) << s.err;
    }
}

const std::string kCut(kBarred, 40);  // "<?xml ...?><root><data><row FID=\"0"

INSTANTIATE_TEST_SUITE_P(
    Framings, ReplyFramingTest,
    ::testing::Values(
        FramingCase{"CloseDelimitedCutWithoutCloseNotify", script(closeDelimited(kCut), End::TcpClose), kNotScreened},
        FramingCase{"CloseDelimitedCutHttp10", script(closeDelimited(kCut, "HTTP/1.0"), End::TcpClose), kNotScreened},
        FramingCase{"CloseDelimitedWholeButNoCloseNotify", script(closeDelimited(kBarred), End::TcpClose), kNotScreened},
        FramingCase{"CloseDelimitedWithCloseNotify", script(closeDelimited(kBarred), End::CloseNotify), kListed},
        FramingCase{"LengthCutShort", script(withLength(kBarred).substr(0, withLength(kBarred).size() - 20), End::TcpClose), kNotScreened},
        FramingCase{"LengthCutShortWithCloseNotify", script(withLength(kBarred).substr(0, withLength(kBarred).size() - 20), End::CloseNotify),
                    kNotScreened},
        FramingCase{"LengthWhole", script(withLength(kBarred), End::TcpClose), kListed},
        FramingCase{"ChunkedCutInsideAChunk", script(chunked({kBarred}, false).substr(0, 120), End::TcpClose),
                    kNotScreened},
        FramingCase{"ChunkedCutBetweenChunks", script(chunked({kCut}, false), End::TcpClose), kNotScreened},
        FramingCase{"ChunkedWhole", script(chunked({kCut, std::string(kBarred).substr(40)}, true), End::TcpClose),
                    kListed},
        // Held before and kept: a certificate the controller does not trust
        // sends nothing on, and a redirect is not followed (its page does
        // not parse, which opens the door, the site's rule).
        FramingCase{"UntrustedCertificate", script(withLength(kBarred), End::CloseNotify), kNotScreened, false},
        FramingCase{"RedirectNotFollowed",
                    script("HTTP/1.1 302 Found\r\nLocation: /CID/checkBlack.asp?again=1\r\nContent-Length: 0\r\n\r\n",
                           End::CloseNotify),
                    {"relayOn"}}),
    [](const ::testing::TestParamInfo<FramingCase>& c) { return std::string(c.param.name); });

// A screening asked on a kept connection that stays silent goes again on a
// fresh one; that copy's reply is judged by its own framing: a body that
// only the close ends, cut by a TCP close without close_notify, is a failed
// transfer, and the barred caller is not let in.
TEST_F(HostileReplyTest, TheFreshCopysCutReplyIsAFailedTransfer) {
    config.httpTimeout = 3;  // the copy starts after 1 s; the silent connection gives up at 3 s
    LoopbackHttp peer([](const LoopbackHttp::Request& r) {
        if (r.connection != 1) return script(closeDelimited(kCut), End::TcpClose);  // fresh connections
        LoopbackHttp::Reply kept{200, "ok"};  // with its length, the connection kept
        kept.stallOnReuse = true;
        return kept;
    });
    ASSERT_TRUE(peer.ok());
    SET_TEXT(serverAddress, (peer.base() + "/CID/").c_str());
    ::testing::internal::CaptureStderr();
    getServerData("f1=v", 9);  // leaves the first connection in the pool
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    // Past the moment in which a caller's request would take another handle.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    const Screened s = screen(peer);
    EXPECT_EQ(s.events, kNotScreened) << s.err;
    EXPECT_NE(s.err.find("curl_easy_perform() failed: "), std::string::npos) << s.err;
    EXPECT_EQ(s.err.find("Failed to parse XML"), std::string::npos) << s.err;
    // The screening went out on the kept connection and again on a fresh one.
    std::vector<int> screenedOn;
    for (const LoopbackHttp::Request& r : peer.requestsTo("/CID/checkBlack.asp")) screenedOn.push_back(r.connection);
    EXPECT_EQ(screenedOn, (std::vector<int>{1, 2}));
}

struct EncodingCase {
    const char* name;
    std::string body;
};

class ReplyDocumentTest : public HostileReplyTest, public ::testing::WithParamInterface<EncodingCase> {};

// A well-formed document that lists the caller is read as listing him,
// whatever encoding it declares or marks and however its rows are given.
TEST_P(ReplyDocumentTest, AWellFormedListingKeepsTheCallerOut) {
    ScriptedPeer peer(script(withLength(GetParam().body)));
    ASSERT_TRUE(peer.ok());
    const Screened s = screen(peer);
    EXPECT_EQ(s.events, kListed) << s.err;
}

INSTANTIATE_TEST_SUITE_P(
    Documents, ReplyDocumentTest,
    ::testing::Values(
        EncodingCase{"Utf16LittleEndianWithMark", utf16("<?xml version=\"1.0\" encoding=\"UTF-16\"?>"
                                                        "<root><data><row FID=\"0001\"/></data></root>",
                                                        false)},
        EncodingCase{"Utf16BigEndianWithMark", utf16("<root><data><row FID=\"0001\"/></data></root>", true)},
        EncodingCase{"Latin1Declared", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>"
                                       "<root><data><row FID=\"0001\" FNAME=\"Ren\xE9\"/></data></root>"},
        EncodingCase{"RowsThroughAnInternalEntity",
                     "<!DOCTYPE root [<!ENTITY d \"<data><row FID='0001'/></data>\">]><root>&d;</root>"},
        EncodingCase{"RowThroughANestedEntity",
                     "<!DOCTYPE root [<!ENTITY r \"<row FID='0001'/>\"><!ENTITY d \"<data>&r;</data>\">]>"
                     "<root>&d;</root>"}),
    [](const ::testing::TestParamInfo<EncodingCase>& c) { return std::string(c.param.name); });

// ---------------------------------------------------------------- the envelope itself

size_t rowsOf(const std::string& reply) {
    xmldoc_ptr doc(parseEnvelope(reply.data(), reply.size()));
    size_t rows = 0;
    forEachRow(doc.get(), [&](xmlNodePtr) { ++rows; });
    return rows;
}

// Nothing outside the reply is ever read: a file an entity names holds a
// row, and it is never seen; entity growth stays within the parser's limits.
TEST(EnvelopeEntitiesTest, NothingOutsideTheReplyIsReadAndGrowthIsRefused) {
    serverdbLibraries();
    const std::string dir = makeScratchDir("vexlon-xxe");
    const std::string outside = dir + "/rows.xml";
    std::ofstream(outside) << "<data><row FID='0001'/></data>";
    const std::string dtd = dir + "/rows.dtd";
    std::ofstream(dtd) << "<!ENTITY d \"<data><row FID='0001'/></data>\">";
    ASSERT_EQ(rowsOf("<!DOCTYPE root [<!ENTITY d \"<data><row FID='0001'/></data>\">]><root>&d;</root>"), 1u);

    ::testing::internal::CaptureStderr();
    EXPECT_EQ(rowsOf("<!DOCTYPE root [<!ENTITY x SYSTEM \"file://" + outside + "\">]><root>&x;</root>"), 0u);
    EXPECT_EQ(rowsOf("<!DOCTYPE root [<!ENTITY x SYSTEM \"" + outside + "\">]><root>&x;</root>"), 0u);
    EXPECT_EQ(rowsOf("<!DOCTYPE root [<!ENTITY % p SYSTEM \"file://" + dtd + "\"> %p;]><root>&d;</root>"), 0u);
    EXPECT_EQ(rowsOf("<!DOCTYPE root SYSTEM \"file://" + dtd + "\"><root>&d;</root>"), 0u);
    EXPECT_EQ(rowsOf("<?xml version=\"1.0\"?><!DOCTYPE root [<!ENTITY x SYSTEM \"http://127.0.0.1:9/x\">]>"
                     "<root>&x;</root>"),
              0u);

    // Billion laughs: ten levels of ten references, refused within a moment.
    std::string laughs = "<!DOCTYPE root [<!ENTITY l0 \"<data><row FID='1'/></data>\">";
    for (int i = 1; i <= 10; ++i) {
        laughs += "<!ENTITY l" + std::to_string(i) + " \"";
        for (int k = 0; k < 10; ++k) laughs += "&l" + std::to_string(i - 1) + ";";
        laughs += "\">";
    }
    laughs += "]><root>&l10;</root>";
    // Quadratic growth: one large entity referred to many times.
    std::string quadratic = "<!DOCTYPE root [<!ENTITY big \"" + std::string(100000, 'x') + "\">]><root><data>";
    for (int i = 0; i < 5000; ++i) quadratic += "&big;";
    quadratic += "<row FID='1'/></data></root>";
    for (const std::string* doc : {&laughs, &quadratic}) {
        const auto start = Clock::now();
        EXPECT_EQ(rowsOf(*doc), 0u);
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
    }
    ::testing::internal::GetCapturedStderr();
    removeScratchDir(dir);
}

// The parser's diagnostics quote the reply: its bytes are shown escaped,
// one line per diagnostic, never raw on the console.
TEST(EnvelopeEntitiesTest, DiagnosticsNeverCarryTheReplysControlBytes) {
    serverdbLibraries();
    ::testing::internal::CaptureStderr();
    const std::string reply = "<root>\x1b[2J<data\x1b]0;x\x07>\xc2\x9b\nwarning: forged</dat>";
    EXPECT_EQ(xmldoc_ptr(parseEnvelope(reply.data(), reply.size())), nullptr);
    EXPECT_EQ(xmldoc_ptr(parseEnvelope("<r a='\x01'/>")), nullptr);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(err.empty());
    for (unsigned char c : err) EXPECT_TRUE(c == '\n' || (c >= 0x20 && c != 0x7f)) << static_cast<int>(c);
    EXPECT_EQ(err.find("\xc2\x9b"), std::string::npos);
    size_t from = 0;
    while (from < err.size()) {
        EXPECT_EQ(err.compare(from, 11, "noname.xml:"), 0) << err.substr(from);
        from = err.find('\n', from) + 1;
    }
}

// A zero-terminated reply is read by its length, and the reply in hand by
// the length postForm received.
TEST(EnvelopeEntitiesTest, TheReplyInHandIsReadByItsLength) {
    serverdbLibraries();
    std::string bytes = utf16("<root><data><row FID=\"0001\"/></data></root>", false);
    ResponseBuffer buf{bytes.data(), bytes.size()};
    EXPECT_EQ(xmldoc_ptr(parseEnvelope(bytes.c_str())), nullptr) << "cut at its first zero byte";
    const ReplyInHand inHand(buf);
    xmldoc_ptr doc(parseEnvelope(bytes.c_str()));
    size_t rows = 0;
    forEachRow(doc.get(), [&](xmlNodePtr) { ++rows; });
    EXPECT_EQ(rows, 1u);
}

// ---------------------------------------------------------------- header and trailer floods

long maxRssKiB() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

struct FloodCase {
    const char* name;
    std::string reply;
};

class ReplyFloodTest : public HostileReplyTest, public ::testing::WithParamInterface<FloodCase> {};

// Header and trailer lines count toward the reply's cap: past it the
// transfer fails at once, long before the time-out, and memory stays low.
TEST_P(ReplyFloodTest, EndlessHeaderLinesFailTheTransferAtTheCap) {
    config.httpTimeout = 30;  // the default
    ScriptedPeer peer(script(GetParam().reply, End::EndlessHeaders));
    ASSERT_TRUE(peer.ok());
    const long before = maxRssKiB();
    const auto start = Clock::now();
    const Screened s = screen(peer);
    const auto took = Clock::now() - start;
    EXPECT_EQ(s.events, kNotScreened);
    EXPECT_NE(s.err.find("curl_easy_perform() failed: "), std::string::npos) << s.err;
    EXPECT_LT(took, std::chrono::seconds(20));
    EXPECT_LT(maxRssKiB() - before, 64L * 1024) << "KiB of peak memory grown";
    EXPECT_GT(peer.bytesWritten(), kMaxReplyBytes / 2);

    // The same through the text fetch.
    ScriptedPeer again(script(GetParam().reply, End::EndlessHeaders));
    ::testing::internal::CaptureStderr();
    char* text = read_web_text((again.base() + "/CID/serveradd.txt").c_str());
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(text, nullptr);
    std::free(text);
}

INSTANTIATE_TEST_SUITE_P(
    Floods, ReplyFloodTest,
    ::testing::Values(FloodCase{"Headers", "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\n"},
                      FloodCase{"Trailer", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                                           "5\r\n<r/>\n\r\n0\r\n"},
                      FloodCase{"InterimResponses", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\n"}),
    [](const ::testing::TestParamInfo<FloodCase>& c) { return std::string(c.param.name); });

}  // namespace
