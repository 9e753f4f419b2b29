// The push tests' fixture: the push settings pointed at a loopback HTTPS
// server that answers as each test says, a fresh service-account document
// for each test, and the texts the tests look for.
#pragma once
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "loopback_http.h"
#include "scratch_dir.h"
#include "push_fixtures.h"
#include "pushService/accessToken.h"
#include "pushService/push.h"
#include "pushService/pushWorker.h"
#include "serverDB/registry.h"
#include "vexlon/cid.h"
#include "function/config.h"

namespace pushtest {

inline const std::string kStartLine = "=== Firebase FCM Push from Raspberry Pi(C) ===\n";
// The fixture's handler looks for this text in the token reply to number it, so a scripted reply
// must contain it for numberTokens_ to have an effect.
inline constexpr char kAccessToken[] = "ya29.unit-access-token";

class Push : public ::testing::Test {
protected:
    void SetUp() override {
        savedConfig_ = config;
        savedRegistry_ = g_result;
        dir_ = makeScratchDir("vexlon-push");
        ASSERT_FALSE(dir_.empty());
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
        }, LoopbackHttp::Options{LoopbackHttp::Scheme::Tls, true, "application/json"});
        ASSERT_TRUE(server_->ok());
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
        removeScratchDir(dir_);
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

    // One push to one phone through the push worker, as every push goes:
    // the number it took, and what it printed until the worker was done.
    struct Outcome {
        int seq;
        std::string out, err;
        // The worker's line for this push when it was not delivered.
        std::string unsent(const std::string& why) const {
            return "FCM 전송 요청 실패: " + why + " (push " + std::to_string(seq) + ", phone 1 of 1)\n";
        }
    };
    Outcome push(const char* text, const char* token, const char* caller) {
        g_result.count = 1;
        std::snprintf(g_result.tokens[0], sizeof g_result.tokens[0], "%s", token);
        const int seq = statici.load();
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        queueBroadcast(text, caller);
        EXPECT_TRUE(waitPushesDone(30000));
        Outcome o{seq, testing::internal::GetCapturedStdout(), testing::internal::GetCapturedStderr()};
        return o;
    }

    DeviceConfig savedConfig_;
    NotiRegistry savedRegistry_;
    std::string dir_, accountPath_;
    std::mutex replyMutex_;
    LoopbackHttp::Reply tokenReply_, fcmReply_;
    bool numberTokens_ = false;  // each token reply gives "<kAccessToken>-<n>"
    // The last number given out, from which a test can build the token it expects.
    int tokensIssued_ = 0;
    int unauthorisedLeft_ = 0;   // FCM answers this many sends with 401
    // Declared last and so destroyed first: its thread is joined while the mutex and replies its
    // handler uses still exist.
    std::unique_ptr<LoopbackHttp> server_;
};

// The groups are the device token, the time in the title and the body text. Spacing must match
// exactly, but the time is checked by digit count only, so "9999-99-99 99:99:99" would pass as
// well.
inline const std::regex kBodyShape(
    R"re(^\{ "message": \{"token": "(.*)","data": \{"title": "([0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2})","body": "(.*)"\}\}\}$)re");

}  // namespace pushtest
