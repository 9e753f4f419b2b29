// The shared access token: kept until shortly before it expires, and
// dropped when the service-account document or the token endpoint changes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "push_test_support.h"
#include "pushService/accessToken.h"
#include "function/config.h"

using namespace pushtest;

namespace {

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
        ASSERT_EQ(push("a", "phone", "").err, "") << c.name;
        fakeClockMs += c.reuseAtMs;
        ASSERT_EQ(push("b", "phone", "").err, "") << c.name;
        EXPECT_EQ(server_->requestsTo("/token").size(), tokens + 1) << c.name;
        fakeClockMs += c.renewAtMs - c.reuseAtMs;
        ASSERT_EQ(push("c", "phone", "").err, "") << c.name;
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

// Only the reply's own "access_token" member is a token: one nested in
// another member, or the name standing as a text, sends nothing to FCM.
TEST_F(Push, OnlyTheTokenReplysOwnMemberIsAToken) {
    const std::vector<std::string> replies = {
        R"({"error": {"access_token": "X"}})",
        R"({"error_description": "access_token", "hint": "Y"})",
        R"({"errors": [{"access_token": "X"}], "token_type": "Bearer"})",
        R"({"access_token": "X", "expires_in": )",
    };
    for (const std::string& reply : replies) {
        setReplies({200, reply}, fcmReply_);
        writeAccount(goodAccount());  // a new document version starts without a token
        const size_t sends = server_->requestsTo("/v1/").size();
        const Outcome o = push("a", "phone", "");
        EXPECT_EQ(o.err, o.unsent("no access token in the token endpoint's answer")) << reply;
        EXPECT_EQ(server_->requestsTo("/v1/").size(), sends) << reply;
    }
    setReplies({200, std::string(R"({"error": {"access_token": "X"}, "access_token": ")") + kAccessToken + "\"}"},
               fcmReply_);
    writeAccount(goodAccount());
    ASSERT_EQ(push("b", "phone", "").err, "");
    EXPECT_EQ(server_->requestsTo("/v1/").back().header("Authorization"), std::string("Bearer ") + kAccessToken);
}

TEST_F(Push, DocumentChangeDropsTheToken) {
    ASSERT_EQ(push("a", "phone", "").err, "");
    ASSERT_EQ(push("b", "phone", "").err, "");
    EXPECT_EQ(server_->requestsTo("/token").size(), 1u);

    // The same text as a new file (another inode).
    writeAccount(goodAccount());
    ASSERT_EQ(push("c", "phone", "").err, "");
    EXPECT_EQ(server_->requestsTo("/token").size(), 2u);

    // Only the modification time moves.
    struct stat st;
    ASSERT_EQ(stat(accountPath_.c_str(), &st), 0);
    timespec times[2] = {st.st_atim, st.st_mtim};
    times[1].tv_sec -= 10;
    ASSERT_EQ(utimensat(AT_FDCWD, accountPath_.c_str(), times, 0), 0);
    ASSERT_EQ(push("d", "phone", "").err, "");
    EXPECT_EQ(server_->requestsTo("/token").size(), 3u);

    // Changed in place to another size.
    std::ofstream(accountPath_, std::ios::binary | std::ios::app) << "\n\n";
    ASSERT_EQ(push("e", "phone", "").err, "");
    EXPECT_EQ(server_->requestsTo("/token").size(), 4u);

    // Another token endpoint does not get the old endpoint's token.
    const std::string base = "https://127.0.0.1:" + std::to_string(server_->port());
    useEndpoints(base + "/token?other", base);
    ASSERT_EQ(push("f", "phone", "").err, "");
    EXPECT_EQ(server_->requestsTo("/token").size(), 5u);
    ASSERT_EQ(push("g", "phone", "").err, "");
    EXPECT_EQ(server_->requestsTo("/token").size(), 5u);
}

}  // namespace
