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
#include "pushService/push.h"
#include "serverDB/registry.h"
#include "tls_loopback.h"
#include "vexlon/cid.h"
#include "vexlon/config.h"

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
                          std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n" + reply.body;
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
    }
    void TearDown() override {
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

TEST_F(Push, BroadcastInRegistryOrderWithConsecutiveNumbers) {
    g_result.count = 3;
    for (int i = 0; i < 3; ++i) std::snprintf(g_result.tokens[i], 256, "phone-%c", 'a' + i);
    inTelStore("01099998888");
    const int before = statici.load();

    testing::internal::CaptureStdout();
    broadcastNoti("\xeb\xac\xb8\xeb\x8b\xab\xed\x9e\x98");  // 문닫힘
    const std::string out = testing::internal::GetCapturedStdout();

    EXPECT_EQ(statici.load(), before + 3);
    EXPECT_EQ(oldNoti.load(), before + 2);
    EXPECT_EQ(out, kStartLine + kStartLine + kStartLine);
    auto fcm = server_->requestsTo("/v1/");
    ASSERT_EQ(fcm.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(fcm[i].body, m, kBodyShape)) << fcm[i].body;
        EXPECT_EQ(m[1], std::string("phone-") + static_cast<char>('a' + i));
        EXPECT_EQ(m[3], "01099998888 \xeb\xac\xb8\xeb\x8b\xab\xed\x9e\x98");
    }

    // Without a registered phone nothing is sent and no number is taken.
    g_result.count = 0;
    const int after = statici.load();
    testing::internal::CaptureStdout();
    broadcastNoti("x");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(statici.load(), after);
    EXPECT_EQ(server_->requestsTo("/v1/").size(), 3u);
}

TEST_F(Push, BroadcastFailureDoesNotStopTheOthers) {
    g_result.count = 2;
    std::snprintf(g_result.tokens[0], 256, "first");
    std::snprintf(g_result.tokens[1], 256, "second");
    setReplies({200, "", true}, fcmReply_);  // every token request fails
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    broadcastNoti("x");
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, kStartLine + kStartLine);
    const std::string got = curl_easy_strerror(CURLE_GOT_NOTHING);
    const std::string line = "Access Token 요청 실패: " + got + "\nrequest failed: POST " + std::string(config.tokenUrl) + " (" + got + ")\n";
    EXPECT_EQ(err, line + line);
    EXPECT_EQ(server_->requestsTo("/token").size(), 2u);
}

TEST_F(Push, ConcurrentBroadcastsSendEveryMessage) {
    g_result.count = 2;
    std::snprintf(g_result.tokens[0], 256, "one");
    std::snprintf(g_result.tokens[1], 256, "two");
    const int before = statici.load();
    testing::internal::CaptureStdout();
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) threads.emplace_back([] { broadcastNoti("door"); });
    for (auto& t : threads) t.join();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(statici.load(), before + 6);
    EXPECT_EQ(server_->requestsTo("/v1/").size(), 6u);
    // One thread fetched the token; the others waited for it and used it.
    EXPECT_EQ(server_->requestsTo("/token").size(), 1u);
    size_t lines = 0;
    for (size_t at = 0; (at = out.find(kStartLine, at)) != std::string::npos; at += kStartLine.size()) ++lines;
    EXPECT_EQ(lines, 6u);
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

}  // namespace
