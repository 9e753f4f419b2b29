// The push tests' loopback: a scripted HTTPS server on 127.0.0.1, the
// fixture that points the push settings at it with a fresh service-account
// document for each test, and the texts the tests look for.
#pragma once
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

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

#include "scratch_dir.h"
#include "push_fixtures.h"
#include "pushService/accessToken.h"
#include "pushService/push.h"
#include "pushService/pushWorker.h"
#include "serverDB/registry.h"
#include "tls_loopback.h"
#include "vexlon/cid.h"
#include "function/config.h"

namespace pushtest {

inline const std::string kStartLine = "=== Firebase FCM Push from Raspberry Pi(C) ===\n";
// The fixture's handler looks for this text in the token reply to number it, so a scripted reply
// must contain it for numberTokens_ to have an effect.
inline constexpr char kAccessToken[] = "ya29.unit-access-token";

// One-connection-at-a-time HTTP/1.1 server over TLS on 127.0.0.1 with a scripted answer.
class LoopbackHttp {
public:
    struct Request {
        std::string method, target, body;
        std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
        // Names compare without regard to case and the first match wins. A missing header and an
        // empty one both give the empty text; headerIndex tells them apart.
        std::string header(const std::string& name) const {
            for (const auto& [k, v] : headers)
                if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
            return {};
        }
        // Positions follow arrival order, so comparing two of them shows which header was sent
        // first; -1 means absent.
        int headerIndex(const std::string& name) const {
            for (size_t i = 0; i < headers.size(); ++i)
                if (strcasecmp(headers[i].first.c_str(), name.c_str()) == 0) return static_cast<int>(i);
            return -1;
        }
    };
    // Tests fill this by position, as in {200, "text"}, so the order of the members matters.
    struct Reply {
        int status = 200;
        std::string body;
        bool drop = false;  // close the connection without answering
        std::string headers;  // extra header lines, each ending in CRLF
    };
    using Handler = std::function<Reply(const Request&)>;

    // No port is set, so the kernel picks a free one and getsockname reads it back. The thread
    // starts last because serve() uses listen_ from its first step.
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
    // The order matters: the thread notices stop_ after its current poll or connection, and the
    // socket is closed only once nothing polls it any more.
    ~LoopbackHttp() {
        stop_ = true;
        thread_.join();
        close(listen_);
    }
    int port() const { return port_; }
    // Hands out a copy made under the lock, so a test can walk the list while the server thread
    // goes on adding to it.
    std::vector<Request> requests() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }
    std::vector<Request> requestsTo(const std::string& prefix) const {
        std::vector<Request> out;
        // rfind from position 0 matches only at the start of the target, so "/token" also finds
        // "/token?other".
        for (auto& r : requests())
            if (r.target.rfind(prefix, 0) == 0) out.push_back(r);
        return out;
    }

private:
    void serve() {
        while (!stop_) {
            pollfd p{listen_, POLLIN, 0};
            // The short timeout is what lets the loop look at stop_ again while no client comes.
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
            // Zero counts as nothing yet and uses up one of the 100 rounds of 50 ms; a negative
            // result ends the read at once.
            if (n == 0) continue;
            buf.append(chunk, static_cast<size_t>(n));
            // A buffer that reaches 1 MiB (1048576 bytes) counts as a failure, so an endless
            // request cannot hold the server thread.
            return buf.size() < (1u << 20);
        }
        return false;
    }
    // Reads the head, then the body, asks the handler and records the request before answering. A
    // request that breaks off halfway is neither recorded nor answered.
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
        // The target lies between the first and the last space. In "POST /token HTTP/1.1" these
        // are at 4 and 11, which leaves 11 - 4 - 1 = 6 characters, "/token".
        size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
        req.method = first.substr(0, sp1);
        req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
        size_t length = 0;
        // pos stands on the CRLF that ends the previous line, so each header starts at pos + 2.
        // With no header lines lineEnd is npos and the loop does not run.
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
        // The body is measured by Content-Length alone; without that header it is taken as empty.
        if (!req.header("Content-Length").empty()) length = std::stoul(req.header("Content-Length"));
        // A client that sends this header may hold its body back until the interim answer comes,
        // so it has to go out before the wait for the body.
        if (strcasecmp(req.header("Expect").c_str(), "100-continue") == 0)
            c.sendAll("HTTP/1.1 100 Continue\r\n\r\n");
        // buf may already hold the start of the body, read together with the head.
        while (buf.size() < length)
            if (!readMore(c, buf)) return;
        req.body = buf.substr(0, length);

        // The handler runs without mutex_ held, so it may itself call requests(); the request
        // being answered is not in that list yet.
        Reply reply = handler_(req);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Recorded before the reply goes out, so a client that has its answer is already
            // counted in requests(). Dropped requests are recorded too.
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

// Sequence numbers for single pushes, one counter for every test file, so
// that no number comes twice and meets the duplicate guard.
inline int nextSeq() {
    // fetch_add returns the value before the step, so the first number is 700000, and two threads
    // never get the same one.
    static std::atomic<int> seq{700000};
    return seq.fetch_add(1);
}

class Push : public ::testing::Test {
protected:
    // The globals are saved before anything changes them, since TearDown puts them back even when
    // an assertion here fails. The server must be up before the settings are written, because the
    // URLs need its port.
    void SetUp() override {
        savedConfig_ = config;
        savedRegistry_ = g_result;
        dir_ = makeScratchDir("vexlon-push");
        ASSERT_FALSE(dir_.empty());
        accountPath_ = dir_ + "/account.json";
        writeAccount(goodAccount());

        // Runs on the server's thread, so the scripted replies and counters are read under
        // replyMutex_, which setReplies takes as well.
        server_ = std::make_unique<LoopbackHttp>([this](const LoopbackHttp::Request& r) {
            std::lock_guard<std::mutex> lock(replyMutex_);
            if (r.target.rfind("/token", 0) == 0) {
                LoopbackHttp::Reply reply = tokenReply_;
                const size_t at = reply.body.find(kAccessToken);
                // With numbering on, the first reply carries "ya29.unit-access-token-1" and the
                // next ends in "-2", so a test can tell from a send's Authorization header which
                // token it used.
                if (numberTokens_ && at != std::string::npos)
                    reply.body.insert(at + std::strlen(kAccessToken), "-" + std::to_string(++tokensIssued_));
                return reply;
            }
            // Every target that does not start with "/token" counts as a send. With
            // unauthorisedLeft_ at 2, two sends get 401 and the third gets fcmReply_.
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
        // Comes first because pushes still under way need the server and the settings that the
        // next lines take away. As an EXPECT it lets the clean-up go on after a timeout.
        EXPECT_TRUE(waitPushesDone(30000));
        resetPushBackoff();
        server_.reset();
        config = savedConfig_;
        g_result = savedRegistry_;
        inTelClear();
        // Undoes a fake clock a test may have set, so that it does not reach the next test.
        setPushClock(nullptr);
        removeScratchDir(dir_);
    }
    // Can be called again in the middle of a test, as when a test moves to another token endpoint.
    // Text longer than the field is cut.
    void useEndpoints(const std::string& tokenUrl, const std::string& fcmUrl) {
        std::snprintf(config.tokenUrl, sizeof config.tokenUrl, "%s", tokenUrl.c_str());
        std::snprintf(config.fcmUrl, sizeof config.fcmUrl, "%s", fcmUrl.c_str());
    }
    // Puts a new version of the document in place (a new file renamed over
    // the old one, as an editor or a deployment would), private unless asked.
    void writeAccount(const std::string& text, mode_t mode = 0600) {
        const std::string next = accountPath_ + ".next";
        // The temporary stream closes at the end of this statement, so the text is written out
        // before the mode is set and the file renamed.
        std::ofstream(next, std::ios::binary | std::ios::trunc) << text;
        // The mode is set before the rename, so accountPath_ never shows the new text with another
        // mode. A failed assertion leaves only this helper, not the calling test.
        ASSERT_EQ(chmod(next.c_str(), mode), 0);
        ASSERT_EQ(std::rename(next.c_str(), accountPath_.c_str()), 0);
    }
    std::string goodAccount() const {
        // The key is the same for the whole binary, so each call describes the same account;
        // writing it again changes the file but not the identity.
        return accountDocument(pemOf(rsaKey()), "vexlon-test", "pusher@vexlon-test.iam.example");
    }
    std::string checkAccount() {
        testing::internal::CaptureStderr();
        checkPushAccount();
        return testing::internal::GetCapturedStderr();
    }
    void setReplies(LoopbackHttp::Reply token, LoopbackHttp::Reply fcm) {
        // Both replies change under one lock, so the server thread never sees the new token reply
        // beside the old FCM reply.
        std::lock_guard<std::mutex> lock(replyMutex_);
        tokenReply_ = std::move(token);
        fcmReply_ = std::move(fcm);
    }

    struct Outcome {
        int result;
        std::string out, err;
    };
    // Makes one notipush call and returns its result with what was printed meanwhile. The capture
    // covers the whole process, so output of other threads during the call lands here too, and the
    // call must not sit inside another capture.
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
