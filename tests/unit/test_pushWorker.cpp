// The push worker against the scripted loopback server: the numbers and
// order of a broadcast's pushes, the line of each push not delivered, the
// rests of a failing endpoint, and broadcasts handed over at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <curl/curl.h>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "push_test_support.h"
#include "pushService/push.h"
#include "pushService/pushWorker.h"
#include "serverDB/registry.h"
#include "vexlon/cid.h"
#include "function/config.h"

using namespace pushtest;

namespace {

// A broadcast's pushes, captured until the worker is done with them.
struct Broadcast {
    // Text the worker printed to stdout and to stderr between the hand-over and the end of its
    // last push.
    std::string out, err;
};

// Both captures start before hand() runs, because the worker prints from its own thread and may
// write a line before hand() returns. The wait comes before the captured text is fetched,
// otherwise lines of pushes still under way would be missing from out and err. A wait that runs
// out fails the test but still ends both captures.
template <class F>
Broadcast broadcastAndWait(F hand) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    hand();
    EXPECT_TRUE(waitPushesDone(30000));
    return {testing::internal::GetCapturedStdout(), testing::internal::GetCapturedStderr()};
}

// Pushes handed over while an endpoint rests: they wait (the worker is not
// done with them a while later, and check finds what it expects meanwhile),
// then the rest is ended and they are sent.
template <class F, class C>
Broadcast heldThenReleased(F hand, C check) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    hand();
    EXPECT_FALSE(waitPushesDone(300)) << "held, not dropped or sent";
    check();
    resetPushBackoff();
    EXPECT_TRUE(waitPushesDone(30000));
    return {testing::internal::GetCapturedStdout(), testing::internal::GetCapturedStderr()};
}

// Counts occurrences that do not overlap, since each search resumes behind the piece just found.
// The piece must not be empty: the position would then never advance.
size_t countOf(const std::string& text, const std::string& piece) {
    size_t n = 0;
    for (size_t at = 0; (at = text.find(piece, at)) != std::string::npos; at += piece.size()) ++n;
    return n;
}

TEST_F(Push, BroadcastTakesConsecutiveNumbersAndEachPhoneGetsOne) {
    g_result.count = 3;
    // The phones get the tokens phone-a, phone-b and phone-c, so every request can be told apart
    // by its token.
    for (int i = 0; i < 3; ++i) std::snprintf(g_result.tokens[i], 256, "phone-%c", 'a' + i);
    inTelStore("01099998888");
    const int before = statici.load();

    Broadcast b = broadcastAndWait([] { broadcastNoti("\xeb\xac\xb8\xeb\x8b\xab\xed\x9e\x98"); });  // 문닫힘

    // One number is taken per phone: with before = 10 the pushes carry 10, 11 and 12, statici ends
    // at 13 as the next free number, and oldNoti holds 12, the last one used.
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
        // In kBodyShape, group 1 is the phone's token and group 3 the message text. The assertion
        // stops the test at a body of another shape, so the groups are not read from a failed
        // match.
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
    // The server keeps counting over the whole test, so the three requests of the first broadcast
    // must still be the total.
    EXPECT_EQ(server_->requestsTo("/v1/").size(), 3u);
}

TEST_F(Push, EachPushCarriesTheNumberItWasHandedWith) {
    g_result.count = 2;
    std::snprintf(g_result.tokens[0], 256, "one");
    std::snprintf(g_result.tokens[1], 256, "two");
    inTelStore("01000000000");  // a later caller waiting must not show in these pushes
    // All three broadcasts are handed over before the first wait, so several can be queued
    // together. Each must keep the number passed to queueBroadcast, not the one inTelStore holds
    // when the worker gets to it.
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
        // The two phones are sorted into separate lists because only the order per phone is fixed;
        // requests of different phones may interleave.
        bodies[m[1] == "one" ? 0 : 1].push_back(m[3]);
    }
    // The text is the number, a space and the message. An empty message therefore still leaves the
    // trailing space, as in the first entry.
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
    // One token request for the broadcast, and none while the endpoint rests:
    // the pushes made meanwhile wait, and are tried once the rest is over.
    EXPECT_EQ(server_->requestsTo("/token").size(), 1u);
    Broadcast rested = heldThenReleased([] { broadcastNoti("x"); }, [this] {
        EXPECT_EQ(server_->requestsTo("/token").size(), 1u);
    });
    EXPECT_EQ(server_->requestsTo("/token").size(), 2u);
    EXPECT_EQ(countOf(rested.err, "FCM 전송 요청 실패: not tried"), 0u) << rested.err;
    EXPECT_EQ(countOf(rested.err, "FCM 전송 요청 실패: " + why + " (push "), 2u) << rested.err;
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
    const LoopbackHttp::Reply accepted = fcmReply_;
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
        if (c.rests) {
            // Made while the endpoint rests: held, then sent once it is over.
            Broadcast next = heldThenReleased([] { broadcastNoti("x"); }, [&] {
                EXPECT_EQ(server_->requestsTo("/v1/").size(), sent) << c.name;
                setReplies(tokenReply_, accepted);
            });
            EXPECT_EQ(server_->requestsTo("/v1/").size(), sent + 2) << c.name;
            EXPECT_EQ(next.err, "") << c.name;
        } else {
            broadcastAndWait([] { broadcastNoti("x"); });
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
    // Made during the rest: it waits for the rest's end on its own and then goes.
    Broadcast rested = broadcastAndWait([this] {
        broadcastNoti("x");
        EXPECT_EQ(server_->requestsTo("/v1/").size(), 1u);
    });
    EXPECT_EQ(rested.err, "");
    EXPECT_EQ(server_->requestsTo("/v1/").size(), 2u);
    Broadcast sent = broadcastAndWait([] { broadcastNoti("x"); });
    EXPECT_EQ(sent.err, "");
    EXPECT_EQ(server_->requestsTo("/v1/").size(), 3u);
}

TEST_F(Push, PushesHeldByARestGoOutInOrder) {
    g_result.count = 2;
    std::snprintf(g_result.tokens[0], 256, "one");
    std::snprintf(g_result.tokens[1], 256, "two");
    const LoopbackHttp::Reply accepted = fcmReply_;
    setReplies(tokenReply_, {503, "{}", false, "Retry-After: 120\r\n"});
    broadcastAndWait([] { broadcastNoti("refused"); });
    const size_t before = server_->requestsTo("/v1/").size();
    setReplies(tokenReply_, accepted);
    // Three calls' broadcasts while the endpoint rests: none is tried, none dropped.
    Broadcast held = heldThenReleased([] {
        for (const char* text : {"a", "b", "c"}) broadcastNoti(text);
    }, [&] { EXPECT_EQ(server_->requestsTo("/v1/").size(), before); });
    EXPECT_EQ(held.err, "");
    auto fcm = server_->requestsTo("/v1/");
    ASSERT_EQ(fcm.size(), before + 6);
    // Per phone, the held pushes arrive in the order they were made.
    std::vector<std::string> perPhone[2];
    static const std::regex kShape(R"re(.*"token": *"(one|two)".*"body": *"[^"]*?([abc])".*)re");
    for (size_t i = before; i < fcm.size(); ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(fcm[i].body, m, kShape)) << fcm[i].body;
        perPhone[m[1] == "one" ? 0 : 1].push_back(m[2]);
    }
    for (const auto& texts : perPhone) EXPECT_EQ(texts, (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(Push, ConcurrentBroadcastsSendEveryMessage) {
    g_result.count = 2;
    std::snprintf(g_result.tokens[0], 256, "one");
    std::snprintf(g_result.tokens[1], 256, "two");
    const int before = statici.load();
    Broadcast b = broadcastAndWait([] {
        std::vector<std::thread> threads;
        for (int t = 0; t < 3; ++t) threads.emplace_back([] { broadcastNoti("door"); });
        // Joining inside the callback makes sure all three broadcasts are handed over before the
        // wait for the worker begins.
        for (auto& t : threads) t.join();
    });
    // Three broadcasts to two phones take six numbers. A number lost or taken twice between the
    // threads would show here as a smaller sum.
    EXPECT_EQ(statici.load(), before + 6);
    EXPECT_EQ(server_->requestsTo("/v1/").size(), 6u);
    // One token for all of them.
    EXPECT_EQ(server_->requestsTo("/token").size(), 1u);
    EXPECT_EQ(countOf(b.out, kStartLine), 6u);
}

}  // namespace
