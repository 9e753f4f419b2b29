// Shared pieces of the web request tests: the fixture that points the
// management service's base address at a loopback HTTPS server, the form
// prefix and a reply the tests send, a port nobody listens on, the line a
// failed transfer leaves, and a plain GET on a pooled handle.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <curl/curl.h>

#include <cstring>
#include <string>

#include "function/httpOptions.h"
#include "function/httpPool.h"
#include "loopback_http.h"
#include "serverDB/transport.h"
#include "serverdb_test_support.h"

namespace transporttest {

inline constexpr const char* kPrefix = "r7=8514&n6=71354963943";

inline const char* const kTwoPhones =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><root><data>"
    "<row FID=\"0001\" FNOTID=\"tok-a\"/><row FID=\"0001\" FNOTID=\"tok-b\"/></data></root>";

// A loopback port with nobody listening.
inline int refusedPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// The line after a failed transfer: method, address and reason.
inline std::string failedLine(const char* method, const std::string& url, CURLcode res) {
    return std::string("request failed: ") + method + " " + url + " (" + curl_easy_strerror(res) + ")\n";
}

// Discards a reply.
inline size_t discard(void*, size_t size, size_t count, void*) { return size * count; }

inline CURLcode getWith(const HttpHandle& h, const std::string& url) {
    curl_easy_setopt(h.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, discard);
    return curl_easy_perform(h.get());
}

// A fresh loopback HTTPS server for each test, the management service's base
// address on it; the settings, the registry and the address put back after.
class ServerDataTest : public ::testing::Test {
protected:
    void SetUp() override {
        serverdbLibraries();
        ASSERT_TRUE(server_.ok());
        std::memcpy(savedAddress_, serverAddress, sizeof serverAddress);
        SET_TEXT(config.form, kPrefix);
        config.httpTimeout = 10;
        SET_TEXT(config.httpCa, tlstest::TestCert::get().caPath().c_str());
        SET_TEXT(serverAddress, (server_.base() + "/CID/").c_str());
        std::memset(&g_result, 0, sizeof g_result);
        resetDoorState();
    }
    void TearDown() override { std::memcpy(serverAddress, savedAddress_, sizeof serverAddress); }

    SavedSettings saved_;
    char savedAddress_[sizeof serverAddress] = {};
    LoopbackHttp server_;
};

}  // namespace transporttest
