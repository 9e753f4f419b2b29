// The push sender against a scripted HTTPS server on loopback, the reply
// sink and the sequence numbers.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <curl/curl.h>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "push_fixtures.h"
#include "pushService/heapText.h"
#include "pushService/jwt.h"
#include "pushService/accessToken.h"
#include "pushService/push.h"
#include "pushService/pushWorker.h"
#include "serverDB/registry.h"
#include "tls_loopback.h"
#include "vexlon/cid.h"
#include "function/config.h"

using namespace pushtest;

namespace {

const std::string kStartLine = "=== Firebase FCM Push from Raspberry Pi(C) ===\n";
const std::string kFormPrefix =
    "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer&assertion=";
constexpr char kAccessToken[] = "ya29.unit-access-token";

// One-connection-at-a-time HTTP/1.1 server over TLS on 127.0.0.1 with a scripted answer.
class LoopbackHttp {
public:
    struct Request {
        std::string method, target, body;
        std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
        std::string header(const std::string& name) const {
            for (const auto& [k, v] : headers)
                if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
            return {};
        }
        int headerIndex(const std::string& name) const {
            for (size_t i = 0; i < headers.size(); ++i)
                if (strcasecmp(headers[i].first.c_str(), name.c_str()) == 0) return static_cast<int>(i);
            return -1;
        }
    };
    struct Reply {
        int status = 200;
        std::string body;
        bool drop = false;  // close the connection without answering
        std::string headers;  // extra header lines, each ending in CRLF
    };
    using Handler = std::function<Reply(const Request&)>;

    explicit LoopbackHttp(Handler handler) : handler_(std::move(handler)) {
        listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listen_, 32) != 0 ||
            getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            ADD_FAILURE() << "loopback listener: " << std::strerror(errno);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~LoopbackHttp() {
        stop_ = true;
        thread_.join();
        close(listen_);
    }
    int port() const { return port_; }
    std::vector<Request> requests() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }
    std::vector<Request> requestsTo(const std::string& prefix) const {
        std::vector<Request> out;
        for (auto& r : requests())
            if (r.target.rfind(prefix, 0) == 0) out.push_back(r);
        return out;
    }

private:
    void serve() {
        while (!stop_) {
            pollfd p{listen_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            tlstest::ServerConn c(fd, true);
            if (c.usable()) handle(c);
        }
    }
    // Waits at most 5 s for more bytes.
    static bool readMore(tlstest::ServerConn& c, std::string& buf) {
        char chunk[4096];
        for (int i = 0; i < 100; ++i) {
            const long n = c.recvSome(chunk, sizeof chunk, 50);
            if (n < 0) return false;
            if (n == 0) continue;
            buf.append(chunk, static_cast<size_t>(n));
            return buf.size() < (1u << 20);
        }
        return false;
    }
    void handle(tlstest::ServerConn& c) {
        std::string buf;
        size_t end;
        while ((end = buf.find("\r\n\r\n")) == std::string::npos)
            if (!readMore(c, buf)) return;
        Request req;
        std::string head = buf.substr(0, end);
        buf.erase(0, end + 4);
        size_t lineEnd = head.find("\r\n");
        std::string first = head.substr(0, lineEnd);
        size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
        req.method = first.substr(0, sp1);
        req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
        size_t length = 0;
        for (size_t pos = lineEnd; pos != std::string::npos && pos < head.size();) {
            size_t next = head.find("\r\n", pos + 2);
            std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
            size_t colon = line.find(':');
            if (colon != std::string::npos) {
                std::string value = line.substr(colon + 1);
                value.erase(0, value.find_first_not_of(' '));
                req.headers.emplace_back(line.substr(0, colon), value);
            }
            pos = next;
        }
        if (!req.header("Content-Length").empty()) length = std::stoul(req.header("Content-Length"));
        if (strcasecmp(req.header("Expect").c_str(), "100-continue") == 0)
            c.sendAll("HTTP/1.1 100 Continue\r\n\r\n");
        while (buf.size() < length)
            if (!readMore(c, buf)) return;
        req.body = buf.substr(0, length);

        Reply reply = handler_(req);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            requests_.push_back(req);
        }
        if (reply.drop) return;
        std::string out = "HTTP/1.1 " + std::to_string(reply.status) +
                          " Scripted\r\nContent-Type: application/json\r\nContent-Length: " +
                          std::to_string(reply.body.size()) + "\r\n" + reply.headers + "Connection: close\r\n\r\n" + reply.body;
        c.sendAll(out);
    }

    Handler handler_;
    int listen_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<Request> requests_;
    std::thread thread_;
};

// A loopback port with nothing listening.
int closedPort() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    close(s);
    return ntohs(a.sin_port);
}

int nextSeq() {
    static std::atomic<int> seq{700000};
    return seq.fetch_add(1);
}

class Push : public ::testing::Test {
protected:
    void SetUp() override {
        savedConfig_ = config;
        savedRegistry_ = g_result;
        char tmpl[] = "/tmp/vexlon-push-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        accountPath_ = dir_ + "/account.json";
        writeAccount(goodAccount());

        server_ = std::make_unique<LoopbackHttp>([this](const LoopbackHttp::Request& r) {
            std::lock_guard<std::mutex> lock(replyMutex_);
            if (r.target.rfind("/token", 0) == 0) {
                LoopbackHttp::Reply reply = tokenReply_;
                const size_t at = reply.body.find(kAccessToken);
                if (numberTokens_ && at != std::string::npos)
                    reply.body.insert(at + std::strlen(kAccessToken), "-" + std::to_string(++tokensIssued_));
                return reply;
            }
            if (unauthorisedLeft_ > 0) {
                --unauthorisedLeft_;
                return LoopbackHttp::Reply{401, R"({"error": {"code": 401, "status": "UNAUTHENTICATED"}})"};
            }
            return fcmReply_;
        });
        const std::string base = "https://127.0.0.1:" + std::to_string(server_->port());
        useEndpoints(base + "/token", base);
        std::snprintf(config.pushAccount, sizeof config.pushAccount, "%s", accountPath_.c_str());
        std::snprintf(config.httpCa, sizeof config.httpCa, "%s", tlstest::TestCert::get().caPath().c_str());
        config.httpTimeout = 10;
        tokenReply_ = {200, std::string("{\n  \"access_token\": \"") + kAccessToken +
                                "\",\n  \"expires_in\": 3599,\n  \"token_type\": \"Bearer\"\n}"};
        fcmReply_ = {200, "{\"name\": \"projects/vexlon-test/messages/1\"}"};
        inTelClear();
        resetPushBackoff();
    }
    void TearDown() override {
        EXPECT_TRUE(waitPushesDone(30000));
        resetPushBackoff();
        server_.reset();
        config = savedConfig_;
        g_result = savedRegistry_;
        inTelClear();
        setPushClock(nullptr);
        std::remove(accountPath_.c_str());
        rmdir(dir_.c_str());
    }
    void useEndpoints(const std::string& tokenUrl, const std::string& fcmUrl) {
        std::snprintf(config.tokenUrl, sizeof config.tokenUrl, "%s", tokenUrl.c_str());
        std::snprintf(config.fcmUrl, sizeof config.fcmUrl, "%s", fcmUrl.c_str());
    }
    // Puts a new version of the document in place (a new file renamed over
    // the old one, as an editor or a deployment would), private unless asked.
    void writeAccount(const std::string& text, mode_t mode = 0600) {
        const std::string next = accountPath_ + ".next";
        std::ofstream(next, std::ios::binary | std::ios::trunc) << text;
        ASSERT_EQ(chmod(next.c_str(), mode), 0);
        ASSERT_EQ(std::rename(next.c_str(), accountPath_.c_str()), 0);
    }
    std::string goodAccount() const {
        return accountDocument(pemOf(rsaKey()), "vexlon-test", "pusher@vexlon-test.iam.example");
    }
    std::string checkAccount() {
        testing::internal::CaptureStderr();
        checkPushAccount();
        return testing::internal::GetCapturedStderr();
    }
    void setReplies(LoopbackHttp::Reply token, LoopbackHttp::Reply fcm) {
        std::lock_guard<std::mutex> lock(replyMutex_);
        tokenReply_ = std::move(token);
        fcmReply_ = std::move(fcm);
    }

    struct Outcome {
        int result;
        std::string out, err;
    };
    Outcome push(const char* text, int seq, const char* token, const char* caller) {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        int r = notipush(text, seq, token, caller);
        Outcome o{r, testing::internal::GetCapturedStdout(), testing::internal::GetCapturedStderr()};
        return o;
    }

    DeviceConfig savedConfig_;
    NotiRegistry savedRegistry_;
    std::string dir_, accountPath_;
    std::mutex replyMutex_;
    LoopbackHttp::Reply tokenReply_, fcmReply_;
    bool numberTokens_ = false;  // each token reply gives "<kAccessToken>-<n>"
    int tokensIssued_ = 0;
    int unauthorisedLeft_ = 0;   // FCM answers this many sends with 401
    std::unique_ptr<LoopbackHttp> server_;
};

const std::regex kBodyShape(
    R"re(^\{ "message": \{"token": "(.*)","data": \{"title": "([0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2})","body": "(.*)"\}\}\}$)re");

TEST_F(Push, TokenRequestThenDataOnlyMessage) {
    const int seq = nextSeq();
    Outcome o = push("Black List", seq, "phone-token-1", "01012345678");
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.out, kStartLine);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(oldNoti.load(), seq);

    auto reqs = server_->requests();
    ASSERT_EQ(reqs.size(), 2u);

    const auto& tok = reqs[0];
    EXPECT_EQ(tok.method, "POST");
    EXPECT_EQ(tok.target, "/token");
    EXPECT_EQ(tok.header("Content-Type"), "application/x-www-form-urlencoded");
    ASSERT_EQ(tok.body.compare(0, kFormPrefix.size(), kFormPrefix), 0) << tok.body;
    EXPECT_EQ(kFormPrefix.size(), 75u);
    const std::string assertion = tok.body.substr(kFormPrefix.size());
    EXPECT_TRUE(verifyAssertion(assertion, rsaKey()));
    std::string claims;
    ASSERT_TRUE(base64urlDecode(splitDots(assertion).at(1), claims));
    EXPECT_NE(claims.find("\"iss\":\"pusher@vexlon-test.iam.example\""), std::string::npos) << claims;
    EXPECT_NE(claims.find(std::string("\"aud\":\"") + config.tokenUrl + "\""), std::string::npos) << claims;

    const auto& fcm = reqs[1];
    EXPECT_EQ(fcm.method, "POST");
    EXPECT_EQ(fcm.target, "/v1/projects/vexlon-test/messages:send");
    EXPECT_EQ(fcm.header("Authorization"), std::string("Bearer ") + kAccessToken);
    EXPECT_EQ(fcm.header("Content-Type"), "application/json");
    EXPECT_LT(fcm.headerIndex("Authorization"), fcm.headerIndex("Content-Type"));
    std::smatch m;
    ASSERT_TRUE(std::regex_match(fcm.body, m, kBodyShape)) << fcm.body;
    EXPECT_EQ(m[1], "phone-token-1");
    EXPECT_EQ(m[3], "01012345678 Black List");
}

TEST_F(Push, ValuesCannotChangeTheMessageShape) {
    Outcome o = push("quote\" back\\ line\n", nextSeq(), "tok\"en", "010\"\\");
    ASSERT_EQ(o.result, 0);
    auto fcm = server_->requestsTo("/v1/");
    ASSERT_EQ(fcm.size(), 1u);
    const std::string& body = fcm[0].body;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(body, m, kBodyShape)) << body;
    EXPECT_EQ(m[1], "tok\\\"en");
    EXPECT_EQ(m[3], "010\\\"\\\\ quote\\\" back\\\\ line\\n");
    // A JSON reader gets the values back as given.
    text_ptr token(json_get_string(body.c_str(), "token"));
    text_ptr text(json_get_string(body.c_str(), "body"));
    ASSERT_TRUE(token && text);
    EXPECT_STREQ(token.get(), "tok\"en");
    EXPECT_STREQ(text.get(), "010\"\\ quote\" back\\ line\n");
}

TEST_F(Push, EmptyCallerAndText) {
    ASSERT_EQ(push("", nextSeq(), "t", "").result, 0);
    auto fcm = server_->requestsTo("/v1/");
    ASSERT_EQ(fcm.size(), 1u);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(fcm[0].body, m, kBodyShape)) << fcm[0].body;
    EXPECT_EQ(m[3], " ");
}

struct FailureCase {
    const char* name;
    LoopbackHttp::Reply token, fcm;
    bool tokenUnreachable;
    int result;
    std::string err;
    size_t fcmRequests;
    // The request that failed ("token", "fcm" or none) and why, as the line
    // after the message names it.
    const char* failed = nullptr;
    std::string reason;
};

TEST_F(Push, TransferAndEndpointFailures) {
    const LoopbackHttp::Reply okToken = tokenReply_, okFcm = fcmReply_;
    const std::string tokenFail = "Access Token 요청 실패: ";
    const std::string fcmFail = "FCM 전송 요청 실패: ";
    const std::string got = curl_easy_strerror(CURLE_GOT_NOTHING);
    const std::vector<FailureCase> cases = {
        {"assertion refused", {400, R"({"error": "invalid_grant"})"}, okFcm, false, -1, "", 0, "token",
         "HTTP status 400"},
        {"reply without access_token", {200, R"({"token_type": "Bearer"})"}, okFcm, false, -1, "", 0},
        {"access token that would split a header", {200, R"({"access_token": "abc\r\nX-Injected: 1"})"},
         okFcm, false, -1, "", 0},
        {"token endpoint closes without reply", {200, "", true}, okFcm, false, -1, tokenFail + got + "\n", 0,
         "token", got},
        {"token endpoint unreachable", okToken, okFcm, true, -1,
         tokenFail + curl_easy_strerror(CURLE_COULDNT_CONNECT) + "\n", 0, "token",
         curl_easy_strerror(CURLE_COULDNT_CONNECT)},
        {"fcm says unregistered",
         okToken,
         {404, R"({"error": {"code": 404, "status": "NOT_FOUND", "details": [{"errorCode": "UNREGISTERED"}]}})"},
         false, 0, "", 1, "fcm", "HTTP status 404"},
        {"fcm quota", okToken, {429, R"({"error": {"code": 429}})"}, false, 0, "", 1, "fcm", "HTTP status 429"},
        {"fcm internal error", okToken, {500, ""}, false, 0, "", 1, "fcm", "HTTP status 500"},
        {"fcm closes without reply", okToken, {200, "", true}, false, -1, fcmFail + got + "\n", 1, "fcm", got},
    };
    const std::string base = "https://127.0.0.1:" + std::to_string(server_->port());
    for (auto c : cases) {
        setReplies(c.token, c.fcm);
        const std::string tokenUrl =
            c.tokenUnreachable ? "https://127.0.0.1:" + std::to_string(closedPort()) + "/token" : base + "/token";
        useEndpoints(tokenUrl, base);
        // The failed request is named by method and address, never by its body.
        if (c.failed)
            c.err += std::string("request failed: POST ") +
                     (std::string(c.failed) == "token" ? tokenUrl : base + "/v1/projects/vexlon-test/messages:send") +
                     " (" + c.reason + ")\n";
        const size_t before = server_->requestsTo("/v1/").size();
        Outcome o = push("text", nextSeq(), "phone", "01011112222");
        EXPECT_EQ(o.result, c.result) << c.name;
        EXPECT_EQ(o.out, kStartLine) << c.name;
        EXPECT_EQ(o.err, c.err) << c.name;
        EXPECT_EQ(server_->requestsTo("/v1/").size() - before, c.fcmRequests) << c.name;
    }
}

// Text of the document that no message may show.
const std::vector<std::string> kSecretProject = {"secret-project-4711", "secret-mail@hidden.example",
                                                 "GARBAGE-CONTENT-9"};

std::string ecPem() {
    pkey_ptr key(EVP_EC_gen("P-256"));
    return pemOf(key.get());
}

TEST_F(Push, AccountFaultsAreNamedOnceWithoutTheirContent) {
    const std::string pem = pemOf(rsaKey());
    const std::string good = accountDocument(pem, kSecretProject[0], kSecretProject[1]);
    auto without = [&](const std::string& member) {
        std::string doc = good;
        size_t at = doc.find("\"" + member + "\"");
        doc.replace(at, member.size() + 2, "\"x" + member + "\"");
        return doc;
    };
    struct Case {
        const char* name;
        std::string doc;  // written as the document unless path is set
        std::string path;
        std::string fault;  // a part of the one line printed
    };
    const std::vector<Case> cases = {
        {"missing", "", dir_ + "/missing.json", "cannot be opened: No such file or directory"},
        // Tests run as root, who reads any file: a directory stands for one that cannot be read.
        {"unreadable", "", dir_, "is not a regular file"},
        {"empty file", "", "", "is not a JSON object"},
        {"not json", kSecretProject[2] + " " + kSecretProject[0], "", "is not a JSON object"},
        {"cut short", good.substr(0, good.size() / 2), "", "is not a JSON object"},
        {"json but not an object", "[\"" + kSecretProject[2] + "\"]", "", "is not a JSON object"},
        {"no project_id", without("project_id"), "", "has no \"project_id\""},
        {"no client_email", without("client_email"), "", "has no \"client_email\""},
        {"no private_key", without("private_key"), "", "has no \"private_key\""},
        {"key is not a key", accountDocument(kSecretProject[2], kSecretProject[0], kSecretProject[1]), "",
         "\"private_key\" is not a PEM private key"},
        {"EC key", accountDocument(ecPem(), kSecretProject[0], kSecretProject[1]), "", "is of type EC"},
        {"encrypted PKCS#8 key", accountDocument(pemOf(rsaKey(), true), kSecretProject[0], kSecretProject[1]), "",
         "\"private_key\" is encrypted"},
    };
    std::vector<std::string> secrets = kSecretProject;
    {
        // Every base64 line of the key is document text too.
        size_t from = 0, to;
        while ((to = pem.find('\n', from)) != std::string::npos) {
            std::string line = pem.substr(from, to - from);
            if (line.size() > 16 && line.rfind("-----", 0) != 0) secrets.push_back(line);
            from = to + 1;
        }
    }
    for (const auto& c : cases) {
        const std::string path = c.path.empty() ? accountPath_ : c.path;
        std::snprintf(config.pushAccount, sizeof config.pushAccount, "%s", path.c_str());
        if (c.path.empty()) writeAccount(c.doc);

        const std::string err = checkAccount();
        EXPECT_EQ(err, "Service account " + path + ": " + err.substr(err.find(": ") + 2)) << c.name;
        EXPECT_NE(err.find(c.fault), std::string::npos) << c.name << ": " << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << c.name << ": " << err;
        for (const auto& secret : secrets) EXPECT_EQ(err.find(secret), std::string::npos) << c.name << ": " << err;

        // The version already reported: pushes drop quietly.
        for (int i = 0; i < 2; ++i) {
            Outcome o = push("text", nextSeq(), "phone", "");
            EXPECT_EQ(o.result, -1) << c.name;
            EXPECT_EQ(o.out, kStartLine) << c.name;
            EXPECT_EQ(o.err, "") << c.name;
        }
        // A new version with the same fault is reported by the next push, once.
        if (c.path.empty()) {
            writeAccount(c.doc);
            Outcome changed = push("text", nextSeq(), "phone", "");
            EXPECT_EQ(changed.result, -1) << c.name;
            EXPECT_EQ(changed.err, err) << c.name;
            EXPECT_EQ(push("text", nextSeq(), "phone", "").err, "") << c.name;
        }
    }
    EXPECT_TRUE(server_->requests().empty());

    // A usable, private document: nothing to say, and pushes go out.
    std::snprintf(config.pushAccount, sizeof config.pushAccount, "%s", accountPath_.c_str());
    writeAccount(good);
    EXPECT_EQ(checkAccount(), "");
}

TEST_F(Push, AccountReadableByOthersIsWarnedAtStart) {
    for (mode_t mode : {0640, 0604, 0644}) {
        writeAccount(goodAccount(), mode);
        const std::string err = checkAccount();
        EXPECT_NE(err.find("Service account " + accountPath_ + ": readable by group or others"), std::string::npos)
            << std::oct << mode << ": " << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        // Pushes still go out, without repeating the warning.
        Outcome o = push("text", nextSeq(), "phone", "");
        EXPECT_EQ(o.result, 0);
        EXPECT_EQ(o.err, "");
    }
    for (mode_t mode : {0600, 0400, 0700}) {
        writeAccount(goodAccount(), mode);
        EXPECT_EQ(checkAccount(), "") << std::oct << mode;
    }
}

std::atomic<long long> fakeClockMs{0};
std::chrono::steady_clock::time_point fakeClock() {
    return std::chrono::steady_clock::time_point(std::chrono::milliseconds(fakeClockMs.load()));
}

TEST_F(Push, AccessTokenReusedUntilShortlyBeforeItExpires) {
    numberTokens_ = true;
    setPushClock(fakeClock);
    struct Case {
        const char* name;
        std::string expiresIn;  // the member as the reply writes it; empty: none
        long long reuseAtMs, renewAtMs;
    };
    const std::vector<Case> cases = {
        {"an hour less a second", "\"expires_in\": 3599", 3298'000, 3300'000},
        {"no expires_in: an hour", "", 3299'000, 3301'000},
        {"zero: an hour", "\"expires_in\": 0", 3299'000, 3301'000},
        {"a few seconds", "\"expires_in\": 4", 3'500, 3'700},
        {"as a text", "\"expires_in\": \"20\"", 17'500, 18'500},
        {"longer than a day is kept a day", "\"expires_in\": 999999999999", 86'000'000, 86'400'000},
    };
    for (const auto& c : cases) {
        setReplies({200, std::string("{\"access_token\": \"") + kAccessToken + "\", " +
                             (c.expiresIn.empty() ? "" : c.expiresIn + ", ") + "\"token_type\": \"Bearer\"}"},
                   fcmReply_);
        writeAccount(goodAccount());  // a new document version starts without a token
        fakeClockMs = 1'000'000'000;
        const size_t tokens = server_->requestsTo("/token").size();
        ASSERT_EQ(push("a", nextSeq(), "phone", "").result, 0) << c.name;
        fakeClockMs += c.reuseAtMs;
        ASSERT_EQ(push("b", nextSeq(), "phone", "").result, 0) << c.name;
        EXPECT_EQ(server_->requestsTo("/token").size(), tokens + 1) << c.name;
        fakeClockMs += c.renewAtMs - c.reuseAtMs;
        ASSERT_EQ(push("c", nextSeq(), "phone", "").result, 0) << c.name;
        EXPECT_EQ(server_->requestsTo("/token").size(), tokens + 2) << c.name;

        // The first two sends carried the first token, the third the new one.
        auto fcm = server_->requestsTo("/v1/");
        ASSERT_GE(fcm.size(), 3u);
        const std::string first = fcm[fcm.size() - 3].header("Authorization");
        EXPECT_EQ(fcm[fcm.size() - 2].header("Authorization"), first) << c.name;
        EXPECT_NE(fcm.back().header("Authorization"), first) << c.name;
        EXPECT_EQ(fcm.back().header("Authorization"),
                  std::string("Bearer ") + kAccessToken + "-" + std::to_string(tokensIssued_))
            << c.name;
    }
}

TEST_F(Push, UnauthorisedSendFetchesANewTokenAndSendsOnceMore) {
    numberTokens_ = true;
    ASSERT_EQ(push("warm", nextSeq(), "phone", "").result, 0);
    ASSERT_EQ(server_->requestsTo("/token").size(), 1u);

    // FCM no longer takes the cached token: one new token, the message once more.
    unauthorisedLeft_ = 1;
    Outcome o = push("retried", nextSeq(), "phone", "01012345678");
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.out, kStartLine);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(server_->requestsTo("/token").size(), 2u);
    auto fcm = server_->requestsTo("/v1/");
    ASSERT_EQ(fcm.size(), 3u);
    EXPECT_EQ(fcm[1].header("Authorization"), std::string("Bearer ") + kAccessToken + "-1");
    EXPECT_EQ(fcm[2].header("Authorization"), std::string("Bearer ") + kAccessToken + "-2");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(fcm[2].body, m, kBodyShape)) << fcm[2].body;
    EXPECT_EQ(m[3], "01012345678 retried");

    // The new token stays in use.
    ASSERT_EQ(push("next", nextSeq(), "phone", "").result, 0);
    EXPECT_EQ(server_->requestsTo("/token").size(), 2u);
    EXPECT_EQ(server_->requestsTo("/v1/").back().header("Authorization"),
              std::string("Bearer ") + kAccessToken + "-2");

    // Refused again: sent twice at most, and the next push starts with a new token.
    unauthorisedLeft_ = 5;
    Outcome refused = push("refused", nextSeq(), "phone", "");
    EXPECT_EQ(refused.result, 0);
    EXPECT_EQ(refused.err, "");
    EXPECT_EQ(server_->requestsTo("/token").size(), 3u);
    EXPECT_EQ(server_->requestsTo("/v1/").size(), 6u);
    unauthorisedLeft_ = 0;
    ASSERT_EQ(push("after", nextSeq(), "phone", "").result, 0);
    EXPECT_EQ(server_->requestsTo("/token").size(), 4u);

    // A 401 and then no token to be had: the push fails with the token message.
    unauthorisedLeft_ = 1;
    setReplies({200, "", true}, fcmReply_);
    Outcome noToken = push("lost", nextSeq(), "phone", "");
    EXPECT_EQ(noToken.result, -1);
    const std::string got = curl_easy_strerror(CURLE_GOT_NOTHING);
    EXPECT_EQ(noToken.err, "Access Token 요청 실패: " + got + "\nrequest failed: POST " + std::string(config.tokenUrl) + " (" + got + ")\n");
    EXPECT_EQ(server_->requestsTo("/v1/").size(), 8u);
}

TEST_F(Push, DocumentChangeDropsTheToken) {
    ASSERT_EQ(push("a", nextSeq(), "phone", "").result, 0);
    ASSERT_EQ(push("b", nextSeq(), "phone", "").result, 0);
    EXPECT_EQ(server_->requestsTo("/token").size(), 1u);

    // The same text as a new file (another inode).
    writeAccount(goodAccount());
    ASSERT_EQ(push("c", nextSeq(), "phone", "").result, 0);
    EXPECT_EQ(server_->requestsTo("/token").size(), 2u);

    // Only the modification time moves.
    struct stat st;
    ASSERT_EQ(stat(accountPath_.c_str(), &st), 0);
    timespec times[2] = {st.st_atim, st.st_mtim};
    times[1].tv_sec -= 10;
    ASSERT_EQ(utimensat(AT_FDCWD, accountPath_.c_str(), times, 0), 0);
    ASSERT_EQ(push("d", nextSeq(), "phone", "").result, 0);
    EXPECT_EQ(server_->requestsTo("/token").size(), 3u);

    // Changed in place to another size.
    std::ofstream(accountPath_, std::ios::binary | std::ios::app) << "\n\n";
    ASSERT_EQ(push("e", nextSeq(), "phone", "").result, 0);
    EXPECT_EQ(server_->requestsTo("/token").size(), 4u);

    // Another token endpoint does not get the old endpoint's token.
    const std::string base = "https://127.0.0.1:" + std::to_string(server_->port());
    useEndpoints(base + "/token?other", base);
    ASSERT_EQ(push("f", nextSeq(), "phone", "").result, 0);
    EXPECT_EQ(server_->requestsTo("/token").size(), 5u);
    ASSERT_EQ(push("g", nextSeq(), "phone", "").result, 0);
    EXPECT_EQ(server_->requestsTo("/token").size(), 5u);
}

TEST_F(Push, DuplicateGuard) {
    const int seq = nextSeq();
    Outcome first = push("text", seq, "phone", "");
    EXPECT_EQ(first.result, 0);
    EXPECT_EQ(first.out, kStartLine);
    Outcome again = push("text", seq, "phone", "");
    EXPECT_EQ(again.result, 0);
    EXPECT_EQ(again.out, "");
    EXPECT_EQ(again.err, "");
    EXPECT_EQ(server_->requests().size(), 2u);

    // A push that fails still counts as the last one.
    const int failing = nextSeq();
    std::snprintf(config.pushAccount, sizeof config.pushAccount, "%s/missing.json", dir_.c_str());
    EXPECT_EQ(push("text", failing, "phone", "").result, -1);
    EXPECT_EQ(oldNoti.load(), failing);
    Outcome dropped = push("text", failing, "phone", "");
    EXPECT_EQ(dropped.result, 0);
    EXPECT_EQ(dropped.out, "");
}

// A broadcast's pushes, captured until the worker is done with them.
struct Broadcast {
    std::string out, err;
};

template <class F>
Broadcast broadcastAndWait(F hand) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    hand();
    EXPECT_TRUE(waitPushesDone(30000));
    return {testing::internal::GetCapturedStdout(), testing::internal::GetCapturedStderr()};
}

size_t countOf(const std::string& text, const std::string& piece) {
    size_t n = 0;
    for (size_t at = 0; (at = text.find(piece, at)) != std::string::npos; at += piece.size()) ++n;
    return n;
}

TEST_F(Push, BroadcastTakesConsecutiveNumbersAndEachPhoneGetsOne) {
    g_result.count = 3;
    for (int i = 0; i < 3; ++i) std::snprintf(g_result.tokens[i], 256, "phone-%c", 'a' + i);
    inTelStore("01099998888");
    const int before = statici.load();

    Broadcast b = broadcastAndWait([] { broadcastNoti("\xeb\xac\xb8\xeb\x8b\xab\xed\x9e\x98"); });  // 문닫힘

    EXPECT_EQ(statici.load(), before + 3);
    EXPECT_EQ(oldNoti.load(), before + 2);
    EXPECT_EQ(b.out, kStartLine + kStartLine + kStartLine);
    EXPECT_EQ(b.err, "");
    // The sends go out together, so they may arrive in any order.
    auto fcm = server_->requestsTo("/v1/");
    ASSERT_EQ(fcm.size(), 3u);
    std::vector<std::string> phones;
    for (const auto& r : fcm) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(r.body, m, kBodyShape)) << r.body;
        phones.push_back(m[1]);
        EXPECT_EQ(m[3], "01099998888 \xeb\xac\xb8\xeb\x8b\xab\xed\x9e\x98");
    }
    std::sort(phones.begin(), phones.end());
    EXPECT_EQ(phones, (std::vector<std::string>{"phone-a", "phone-b", "phone-c"}));

    // Without a registered phone nothing is sent and no number is taken.
    g_result.count = 0;
    const int after = statici.load();
    Broadcast none = broadcastAndWait([] { broadcastNoti("x"); });
    EXPECT_EQ(none.out, "");
    EXPECT_EQ(statici.load(), after);
    EXPECT_EQ(server_->requestsTo("/v1/").size(), 3u);
}

TEST_F(Push, EachPushCarriesTheNumberItWasHandedWith) {
    g_result.count = 2;
    std::snprintf(g_result.tokens[0], 256, "one");
    std::snprintf(g_result.tokens[1], 256, "two");
    inTelStore("01000000000");  // a later caller waiting must not show in these pushes
    Broadcast b = broadcastAndWait([] {
        queueBroadcast("", "01011112222");
        queueBroadcast("Black List", "01033334444");
        queueBroadcast("\xeb\xac\xb8\xeb\x8b\xab\xed\x9e\x98", "01011112222");
    });
    EXPECT_EQ(b.err, "");
    auto fcm = server_->requestsTo("/v1/");
    ASSERT_EQ(fcm.size(), 6u);
    // Per phone, the pushes arrive in the order they were handed over.
    std::vector<std::string> bodies[2];
    for (const auto& r : fcm) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(r.body, m, kBodyShape)) << r.body;
        bodies[m[1] == "one" ? 0 : 1].push_back(m[3]);
    }
    const std::vector<std::string> want = {"01011112222 ", "01033334444 Black List",
                                           "01011112222 \xeb\xac\xb8\xeb\x8b\xab\xed\x9e\x98"};
    EXPECT_EQ(bodies[0], want);
    EXPECT_EQ(bodies[1], want);
}

TEST_F(Push, BroadcastFailureLeavesOneLinePerPush) {
    g_result.count = 2;
    std::snprintf(g_result.tokens[0], 256, "first");
    std::snprintf(g_result.tokens[1], 256, "second");
    setReplies({200, "", true}, fcmReply_);  // every token request fails
    const int seq = statici.load();
    Broadcast b = broadcastAndWait([] { broadcastNoti("x"); });
    EXPECT_EQ(b.out, kStartLine + kStartLine);
    const std::string why = std::string("no access token, token endpoint: ") + curl_easy_strerror(CURLE_GOT_NOTHING);
    const std::string want = std::string("Access Token 요청 실패: ") + curl_easy_strerror(CURLE_GOT_NOTHING) + "\n" +
                             "request failed: POST " + config.tokenUrl + " (" + curl_easy_strerror(CURLE_GOT_NOTHING) +
                             ")\n" + "FCM 전송 요청 실패: " + why + " (push " + std::to_string(seq) + ", phone 1 of 2)\n" +
                             "FCM 전송 요청 실패: " + why + " (push " + std::to_string(seq + 1) + ", phone 2 of 2)\n";
    EXPECT_EQ(b.err, want);
    // One token request for the broadcast, and none while the endpoint rests.
    EXPECT_EQ(server_->requestsTo("/token").size(), 1u);
    Broadcast rested = broadcastAndWait([] { broadcastNoti("x"); });
    EXPECT_EQ(server_->requestsTo("/token").size(), 1u);
    EXPECT_EQ(countOf(rested.err, "FCM 전송 요청 실패: not tried, the token endpoint rests "), 2u) << rested.err;
    EXPECT_EQ(rested.err.find("first"), std::string::npos);  // never the phone's token
}

TEST_F(Push, FcmStatusesLeaveTheirLineAndRestTheEndpoint) {
    g_result.count = 2;
    std::snprintf(g_result.tokens[0], 256, "phone-x");
    std::snprintf(g_result.tokens[1], 256, "phone-y");
    struct Case {
        const char* name;
        LoopbackHttp::Reply fcm;
        const char* why;  // in each push's line
        bool rests;
    };
    const Case cases[] = {
        {"unregistered phone", {404, "{}"}, "HTTP 404", false},
        {"server error", {500, "{}"}, "HTTP 500", true},
        {"overloaded with Retry-After", {503, "{}", false, "Retry-After: 120\r\n"}, "HTTP 503, retry after 120 s", true},
        {"quota with Retry-After", {429, "{}", false, "Retry-After: 7\r\n"}, "HTTP 429, retry after 7 s", true},
    };
    for (const Case& c : cases) {
        resetPushBackoff();
        setReplies(tokenReply_, c.fcm);
        const int seq = statici.load();
        Broadcast b = broadcastAndWait([] { broadcastNoti("x"); });
        for (int i = 0; i < 2; ++i) {
            const std::string line = std::string("FCM 전송 요청 실패: ") + c.why + " (push " +
                                     std::to_string(seq + i) + ", phone " + std::to_string(i + 1) + " of 2)\n";
            EXPECT_NE(b.err.find(line), std::string::npos) << c.name << "\n" << b.err;
        }
        EXPECT_EQ(b.err.find("phone-"), std::string::npos) << c.name;
        const size_t sent = server_->requestsTo("/v1/").size();
        Broadcast next = broadcastAndWait([] { broadcastNoti("x"); });
        if (c.rests) {
            EXPECT_EQ(server_->requestsTo("/v1/").size(), sent) << c.name;
            EXPECT_EQ(countOf(next.err, "FCM 전송 요청 실패: not tried, the FCM endpoint rests "), 2u) << c.name;
        } else {
            EXPECT_EQ(server_->requestsTo("/v1/").size(), sent + 2) << c.name;
        }
    }
}

TEST_F(Push, SendsResumeWhenRetryAfterHasPassed) {
    g_result.count = 1;
    std::snprintf(g_result.tokens[0], 256, "phone-z");
    const LoopbackHttp::Reply accepted = fcmReply_;
    setReplies(tokenReply_, {429, "{}", false, "Retry-After: 1\r\n"});
    Broadcast refused = broadcastAndWait([] { broadcastNoti("x"); });
    EXPECT_NE(refused.err.find("HTTP 429, retry after 1 s"), std::string::npos) << refused.err;
    setReplies(tokenReply_, accepted);
    const auto start = std::chrono::steady_clock::now();
    Broadcast rested = broadcastAndWait([] { broadcastNoti("x"); });
    EXPECT_NE(rested.err.find("not tried, the FCM endpoint rests 1 s more"), std::string::npos) << rested.err;
    EXPECT_EQ(server_->requestsTo("/v1/").size(), 1u);
    std::this_thread::sleep_until(start + std::chrono::milliseconds(2500));
    Broadcast sent = broadcastAndWait([] { broadcastNoti("x"); });
    EXPECT_EQ(sent.err, "");
    EXPECT_EQ(server_->requestsTo("/v1/").size(), 2u);
}

TEST_F(Push, ConcurrentBroadcastsSendEveryMessage) {
    g_result.count = 2;
    std::snprintf(g_result.tokens[0], 256, "one");
    std::snprintf(g_result.tokens[1], 256, "two");
    const int before = statici.load();
    Broadcast b = broadcastAndWait([] {
        std::vector<std::thread> threads;
        for (int t = 0; t < 3; ++t) threads.emplace_back([] { broadcastNoti("door"); });
        for (auto& t : threads) t.join();
    });
    EXPECT_EQ(statici.load(), before + 6);
    EXPECT_EQ(server_->requestsTo("/v1/").size(), 6u);
    // One token for all of them.
    EXPECT_EQ(server_->requestsTo("/token").size(), 1u);
    EXPECT_EQ(countOf(b.out, kStartLine), 6u);
}

TEST(WritePushCallback, JoinsPiecesWithinTheBuffer) {
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"one piece", {"{\"name\": \"x\"}"}, "{\"name\": \"x\"}"},
        {"pieces joined", {"ab", "", "cd", "e"}, "abcde"},
        {"stops at a zero byte", {std::string("ab\0cd", 5), "ef"}, "abef"},
        {"cut at 4095", {std::string(4000, 'a'), std::string(200, 'b')},
         std::string(4000, 'a') + std::string(95, 'b')},
        {"full buffer takes nothing more", {std::string(5000, 'a'), "zz"}, std::string(4095, 'a')},
    };
    for (const auto& c : cases) {
        std::vector<char> buf(4096, '\0');
        for (const auto& p : c.pieces) {
            std::string data = p;
            EXPECT_EQ(write_push_callback(data.data(), 1, data.size(), buf.data()), data.size()) << c.name;
        }
        EXPECT_EQ(std::string(buf.data()), c.want) << c.name;
        EXPECT_EQ(buf[4095], '\0') << c.name;
    }
    // size * count is what is taken and what is returned.
    std::vector<char> buf(4096, '\0');
    char data[] = "abcdefgh";
    EXPECT_EQ(write_push_callback(data, 2, 3, buf.data()), 6u);
    EXPECT_STREQ(buf.data(), "abcdef");
}

PushJob job(int seq, const char* phone) {
    PushJob j;
    j.seq = seq;
    j.phone = phone;
    return j;
}

std::vector<int> seqs(const std::vector<PushJob>& jobs) {
    std::vector<int> out;
    for (const auto& j : jobs) out.push_back(j.seq);
    return out;
}

TEST(PushQueue, FullQueueDropsTheOldestAndBatchesNeverRepeatAPhone) {
    PushQueue q(4);
    PushJob dropped;
    // Two broadcasts to phones a and b, then a third that overflows.
    EXPECT_FALSE(q.put(job(1, "a"), dropped));
    EXPECT_FALSE(q.put(job(2, "b"), dropped));
    EXPECT_FALSE(q.put(job(3, "a"), dropped));
    EXPECT_FALSE(q.put(job(4, "b"), dropped));
    EXPECT_TRUE(q.put(job(5, "a"), dropped));
    EXPECT_EQ(dropped.seq, 1);
    EXPECT_TRUE(q.put(job(6, "b"), dropped));
    EXPECT_EQ(dropped.seq, 2);
    EXPECT_EQ(q.size(), 4u);
    // Each batch is one broadcast: it ends before a phone would get a second push.
    EXPECT_EQ(seqs(q.takeBatch()), (std::vector<int>{3, 4}));
    EXPECT_EQ(seqs(q.takeBatch()), (std::vector<int>{5, 6}));
    EXPECT_TRUE(q.takeBatch().empty());

    // A phone repeated at once makes a batch of one.
    q.put(job(7, "a"), dropped);
    q.put(job(8, "a"), dropped);
    q.put(job(9, "b"), dropped);
    EXPECT_EQ(seqs(q.takeBatch()), (std::vector<int>{7}));
    EXPECT_EQ(seqs(q.takeAll()), (std::vector<int>{8, 9}));
    EXPECT_TRUE(q.empty());
}

TEST(PushBackoff, RestsGrowAndRetryAfterIsHonouredWithinTheBound) {
    struct Case {
        const char* name;
        std::vector<long> failures;  // Retry-After of each failure in a row (0: none)
        int64_t rest;                // ms of rest right after the last one
    };
    const std::vector<Case> cases = {
        {"first failure", {0}, kPushBackoffFirstMs},
        {"doubles", {0, 0, 0}, 4 * kPushBackoffFirstMs},
        {"held at the bound", std::vector<long>(20, 0), kPushBackoffMaxMs},
        {"Retry-After taken as given", {7}, 7000},
        {"Retry-After after other failures", {0, 0, 3}, 3000},
        {"Retry-After beyond the bound", {86400}, kPushBackoffMaxMs},
    };
    for (const auto& c : cases) {
        PushBackoff b;
        int64_t now = 1000000;
        for (long ra : c.failures) b.failed(now, ra);
        EXPECT_EQ(b.remaining(now), c.rest) << c.name;
        EXPECT_EQ(b.remaining(now + c.rest), 0) << c.name;
        b.succeeded();
        EXPECT_EQ(b.remaining(now), 0) << c.name;
        // A success starts the growth again.
        b.failed(now, 0);
        EXPECT_EQ(b.remaining(now), kPushBackoffFirstMs) << c.name;
    }
}

TEST(PushBackoff, RetryAfterValuesAndWhichOutcomesRest) {
    const long long now = 1767225600;  // Thu, 01 Jan 2026 00:00:00 GMT
    struct Case {
        const char* value;
        long seconds;
    };
    const Case values[] = {
        {"7", 7}, {" 120\r\n", 120}, {"0", 0}, {"", 0}, {"soon", 0}, {"12abc", 0},
        {"99999999999", 86400}, {"Thu, 01 Jan 2026 00:01:30 GMT", 90},
        {"Wed, 31 Dec 2025 23:00:00 GMT", 0},
    };
    for (const auto& c : values) EXPECT_EQ(parseRetryAfter(c.value, now), c.seconds) << c.value;
    EXPECT_EQ(parseRetryAfter(nullptr, now), 0);

    struct Outcome {
        int code;
        long status;
        bool rests;
    };
    const Outcome outcomes[] = {
        {CURLE_OK, 200, false}, {CURLE_OK, 400, false}, {CURLE_OK, 401, false}, {CURLE_OK, 404, false},
        {CURLE_OK, 429, true},  {CURLE_OK, 500, true},  {CURLE_OK, 503, true},
        {CURLE_OPERATION_TIMEDOUT, 0, true}, {CURLE_COULDNT_CONNECT, 0, true}, {CURLE_GOT_NOTHING, 0, true},
        {CURLE_ABORTED_BY_CALLBACK, 0, false},
    };
    for (const auto& o : outcomes)
        EXPECT_EQ(pushFailureRests(o.code, o.status), o.rests) << o.code << " " << o.status;
}

}  // namespace
