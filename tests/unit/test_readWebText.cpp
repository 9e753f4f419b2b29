// The text fetch (readwebtextfile): a text file's body by GET, and a failed
// read told in one line naming the peer.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "readwebtextfile/readWebText.h"
#include "transport_test_support.h"

namespace {

using namespace transporttest;

TEST_F(ServerDataTest, ReadWebTextGetsTheBodyAndAnErrorStatusIsAFailedRead) {
    server_.reply("/CID/serveradd.txt", {200, "https://mgmt.example:8443", false});
    char* text = read_web_text((server_.base() + "/CID/serveradd.txt").c_str());
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "https://mgmt.example:8443");
    std::free(text);

    // Below 400 the body is the text; from 400 on the error page is not.
    const struct {
        int status;
        bool read;
    } cases[] = {{204, true}, {399, true}, {400, false}, {404, false}, {500, false}, {503, false}};
    for (const auto& c : cases) {
        const std::string path = "/CID/s" + std::to_string(c.status) + ".txt";
        server_.reply(path, {c.status, "page", false});
        ::testing::internal::CaptureStderr();
        text = read_web_text((server_.base() + path).c_str());
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(server_.requests().back().method, "GET");
        if (c.read) {
            ASSERT_NE(text, nullptr) << c.status;
            EXPECT_STREQ(text, c.status == 204 ? "" : "page") << c.status;
            EXPECT_EQ(err, "") << c.status;
        } else {
            EXPECT_EQ(text, nullptr) << c.status;
            EXPECT_EQ(err, "request failed: GET " + server_.base() + path + " (HTTP status " +
                               std::to_string(c.status) + ")\n");
        }
        std::free(text);
    }
}

TEST_F(ServerDataTest, ReadWebTextFailureIsOneLineNamingThePeer) {
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    const std::string refused = "https://127.0.0.1:" + std::to_string(refusedPort()) + "/x";
    EXPECT_EQ(read_web_text(refused.c_str()), nullptr);
    EXPECT_EQ(read_web_text(""), nullptr);
    EXPECT_EQ(read_web_text(nullptr), nullptr);
    server_.reply("/huge", {200, std::string(kMaxReplyBytes + 1, 'h'), false});
    EXPECT_EQ(read_web_text((server_.base() + "/huge").c_str()), nullptr);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              failedLine("GET", refused, CURLE_COULDNT_CONNECT) +
                  "request failed: GET (not an address) (" + curl_easy_strerror(CURLE_URL_MALFORMAT) + ")\n" +
                  "request failed: GET " + server_.base() + "/huge (reply longer than its buffer)\n");
}

}  // namespace
