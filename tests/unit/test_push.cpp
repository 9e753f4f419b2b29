// One FCM push to one phone, sent by the push worker against the scripted
// loopback server: the token request and the message, the failures of either
// endpoint, one more send on a refused token, the duplicate guard, and the
// reply sink.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <curl/curl.h>
#include <regex>
#include <string>
#include <vector>

#include "push_fixtures.h"
#include "push_test_support.h"
#include "pushService/heapText.h"
#include "pushService/jsonSyntax.h"
#include "pushService/jwt.h"
#include "pushService/push.h"
#include "function/config.h"

using namespace pushtest;

namespace {

// The grant type in percent-encoded form, with %3A for each colon. The assertion follows as it is,
// since base64url text and dots need no encoding in a form body.
const std::string kFormPrefix =
    "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer&assertion=";

// A loopback port with nothing listening.
int closedPort() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // sin_port is still 0, so the system picks a free port and getsockname reads which one. Once
    // the socket is closed, a connection to that port is refused.
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    close(s);
    return ntohs(a.sin_port);
}

TEST_F(Push, TokenRequestThenDataOnlyMessage) {
    Outcome o = push("Black List", "phone-token-1", "01012345678");
    EXPECT_EQ(o.out, kStartLine);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(oldNoti.load(), o.seq);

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
    Outcome o = push("quote\" back\\ line\n", "tok\"en", "010\"\\");
    ASSERT_EQ(o.err, "");
    auto fcm = server_->requestsTo("/v1/");
    ASSERT_EQ(fcm.size(), 1u);
    const std::string& body = fcm[0].body;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(body, m, kBodyShape)) << body;
    EXPECT_EQ(m[1], "tok\\\"en");
    EXPECT_EQ(m[3], "010\\\"\\\\ quote\\\" back\\\\ line\\n");
    // A JSON reader gets the values back as given.
    EXPECT_TRUE(jsonWholeObject(body.c_str())) << body;
    const auto decoded = [](const std::string& literal) {
        const std::string quoted = "\"" + literal + "\"";
        char out[512];
        return jsonDecodeString(quoted.c_str(), out, sizeof out) < 0 ? std::string("(none)") : std::string(out);
    };
    EXPECT_EQ(decoded(m[1]), "tok\"en");
    EXPECT_EQ(decoded(m[3]), "010\"\\ quote\" back\\ line\n");
}

TEST_F(Push, EmptyCallerAndText) {
    ASSERT_EQ(push("", "t", "").err, "");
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
    std::string err;  // the token request's own line, if any
    size_t fcmRequests;
    // The request that failed ("token", "fcm" or none) and why, as the line
    // after the message names it.
    const char* failed = nullptr;
    std::string reason;
    // Why the push was not delivered, in the worker's line for it.
    std::string unsent = "";
};

TEST_F(Push, TransferAndEndpointFailures) {
    const LoopbackHttp::Reply okToken = tokenReply_, okFcm = fcmReply_;
    const std::string tokenFail = "Access Token 요청 실패: ";
    const std::string noToken = "no access token, token endpoint: ";
    const std::string got = curl_easy_strerror(CURLE_GOT_NOTHING);
    const std::string writeError = curl_easy_strerror(CURLE_WRITE_ERROR);
    const std::string refused = curl_easy_strerror(CURLE_COULDNT_CONNECT);
    // Each case before the first that grants a token starts without one.
    const std::vector<FailureCase> cases = {
        // The whole reply does not fit the token's buffer: no token from a cut reply.
        {"token reply longer than its buffer",
         {200, R"({"access_token": "abc", "token_type": "Bearer", "padding": ")" + std::string(9000, 'x') + "\"}"},
         okFcm, false, tokenFail + writeError + "\n", 0, "token", "reply longer than its buffer", noToken + writeError},
        {"assertion refused", {400, R"({"error": "invalid_grant"})"}, okFcm, false, "", 0, "token",
         "HTTP status 400", noToken + "HTTP 400"},
        {"reply without access_token", {200, R"({"token_type": "Bearer"})"}, okFcm, false, "", 0, nullptr, "",
         "no access token in the token endpoint's answer"},
        {"access token that would split a header", {200, R"({"access_token": "abc\r\nX-Injected: 1"})"},
         okFcm, false, "", 0, nullptr, "", "no access token in the token endpoint's answer"},
        {"token endpoint closes without reply", {200, "", true}, okFcm, false, tokenFail + got + "\n", 0,
         "token", got, noToken + got},
        {"token endpoint unreachable", okToken, okFcm, true, tokenFail + refused + "\n", 0, "token", refused,
         noToken + refused},
        {"fcm says unregistered",
         okToken,
         {404, R"({"error": {"code": 404, "status": "NOT_FOUND", "details": [{"errorCode": "UNREGISTERED"}]}})"},
         false, "", 1, "fcm", "HTTP status 404", "HTTP 404"},
        {"fcm quota", okToken, {429, R"({"error": {"code": 429}})"}, false, "", 1, "fcm", "HTTP status 429",
         "HTTP 429"},
        {"fcm internal error", okToken, {500, ""}, false, "", 1, "fcm", "HTTP status 500", "HTTP 500"},
        {"fcm closes without reply", okToken, {200, "", true}, false, "", 1, "fcm", got, got},
    };
    const std::string base = "https://127.0.0.1:" + std::to_string(server_->port());
    for (const auto& c : cases) {
        setReplies(c.token, c.fcm);
        // Each case on its own: no endpoint rests from the case before.
        resetPushBackoff();
        const std::string tokenUrl =
            c.tokenUnreachable ? "https://127.0.0.1:" + std::to_string(closedPort()) + "/token" : base + "/token";
        useEndpoints(tokenUrl, base);
        // The failed request is named by method and address, never by its body.
        std::string failedLine;
        if (c.failed)
            failedLine = std::string("request failed: POST ") +
                         (std::string(c.failed) == "token" ? tokenUrl : base + "/v1/projects/vexlon-test/messages:send") +
                         " (" + c.reason + ")\n";
        const size_t before = server_->requestsTo("/v1/").size();
        Outcome o = push("text", "phone", "01011112222");
        // A token that could not be had is told before the push's line; a
        // send that failed after it.
        const std::string want = std::string(c.failed ? c.failed : "") == "fcm"
                                     ? o.unsent(c.unsent) + failedLine
                                     : c.err + failedLine + o.unsent(c.unsent);
        EXPECT_EQ(o.out, kStartLine) << c.name;
        EXPECT_EQ(o.err, want) << c.name;
        EXPECT_EQ(server_->requestsTo("/v1/").size() - before, c.fcmRequests) << c.name;
    }
}

TEST_F(Push, UnauthorisedSendFetchesANewTokenAndSendsOnceMore) {
    numberTokens_ = true;
    ASSERT_EQ(push("warm", "phone", "").err, "");
    ASSERT_EQ(server_->requestsTo("/token").size(), 1u);

    // FCM no longer takes the cached token: one new token, the message once more.
    unauthorisedLeft_ = 1;
    Outcome o = push("retried", "phone", "01012345678");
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
    ASSERT_EQ(push("next", "phone", "").err, "");
    EXPECT_EQ(server_->requestsTo("/token").size(), 2u);
    EXPECT_EQ(server_->requestsTo("/v1/").back().header("Authorization"),
              std::string("Bearer ") + kAccessToken + "-2");

    // Refused again: sent twice at most, the push not delivered, and the next
    // push starts with a new token.
    unauthorisedLeft_ = 5;
    Outcome refused = push("refused", "phone", "");
    EXPECT_EQ(refused.err, refused.unsent("HTTP 401") + "request failed: POST " + std::string(config.fcmUrl) +
                               "/v1/projects/vexlon-test/messages:send (HTTP status 401)\n");
    EXPECT_EQ(server_->requestsTo("/token").size(), 3u);
    EXPECT_EQ(server_->requestsTo("/v1/").size(), 6u);
    unauthorisedLeft_ = 0;
    ASSERT_EQ(push("after", "phone", "").err, "");
    EXPECT_EQ(server_->requestsTo("/token").size(), 4u);

    // A 401 and then no token to be had: the push fails with the token message.
    unauthorisedLeft_ = 1;
    setReplies({200, "", true}, fcmReply_);
    Outcome noToken = push("lost", "phone", "");
    const std::string got = curl_easy_strerror(CURLE_GOT_NOTHING);
    EXPECT_EQ(noToken.err, "Access Token 요청 실패: " + got + "\nrequest failed: POST " + std::string(config.tokenUrl) +
                               " (" + got + ")\n" + noToken.unsent("no access token, token endpoint: " + got));
    EXPECT_EQ(server_->requestsTo("/v1/").size(), 8u);
}

TEST_F(Push, DuplicateGuard) {
    Outcome first = push("text", "phone", "");
    EXPECT_EQ(first.out, kStartLine);
    EXPECT_EQ(first.err, "");
    // The same number once more (the counter set back): not sent again.
    statici.store(first.seq);
    Outcome again = push("text", "phone", "");
    EXPECT_EQ(again.seq, first.seq);
    EXPECT_EQ(again.out, "");
    EXPECT_EQ(again.err, "");
    EXPECT_EQ(server_->requests().size(), 2u);

    // A push that fails still counts as the last one.
    std::snprintf(config.pushAccount, sizeof config.pushAccount, "%s/missing.json", dir_.c_str());
    Outcome failing = push("text", "phone", "");
    EXPECT_NE(failing.err, "");
    EXPECT_EQ(oldNoti.load(), failing.seq);
    statici.store(failing.seq);
    Outcome dropped = push("text", "phone", "");
    EXPECT_EQ(dropped.out, "");
    EXPECT_EQ(dropped.err, "");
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
        // The callback gets only the buffer's address, not its size, so the buffer must have the
        // 4096 bytes it counts on. The zero fill makes it an empty string to append to.
        std::vector<char> buf(4096, '\0');
        for (const auto& p : c.pieces) {
            std::string data = p;
            // The whole piece is reported as taken even when it was cut, since libcurl would
            // otherwise end the transfer with a write error.
            EXPECT_EQ(write_push_callback(data.data(), 1, data.size(), buf.data()), data.size()) << c.name;
        }
        // In the cut case 4000 bytes are in use, so 95 of the 200 'b' still fit before the
        // terminator at index 4095.
        EXPECT_EQ(std::string(buf.data()), c.want) << c.name;
        EXPECT_EQ(buf[4095], '\0') << c.name;
    }
    // size * count is what is taken and what is returned.
    std::vector<char> buf(4096, '\0');
    char data[] = "abcdefgh";
    // 2 * 3 = 6, so the last two letters of the source must stay out.
    EXPECT_EQ(write_push_callback(data, 2, 3, buf.data()), 6u);
    EXPECT_STREQ(buf.data(), "abcdef");
}

}  // namespace
