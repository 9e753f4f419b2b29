// The pool of HTTP handles (function/httpOptions): kept connections shared
// by requests one after another, TLS sessions shared between handles, a
// connection the server closed or left unread bytes on given up, a bounded
// number of idle handles, and a caller's request on a handle that needs no
// watch.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "function/httpOptions.h"
#include "function/httpPool.h"
#include "readwebtextfile/readWebText.h"
#include "serverDB/serverData.h"
#include "transport_test_support.h"

namespace {

using namespace transporttest;

// One registry question on the pooled handles: no line on standard error,
// both phones of the reply read.
void expectRegistryRead(const std::string& label) {
    std::memset(&g_result, 0, sizeof g_result);
    ::testing::internal::CaptureStderr();
    getServerData("f1=00000001001", 1);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << label;
    EXPECT_EQ(g_result.count, 2) << label;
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
        for (int i = 0; i < 3; ++i) expectRegistryRead(std::string(c.name) + " request " + std::to_string(i));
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
            expectRegistryRead(std::string(c.name) + " request " + std::to_string(i));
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

}  // namespace
