// The options every request carries (function/httpOptions): a stop ends a
// transfer under way and final requests run through it within their limit;
// nothing goes out in cleartext, the time-out holds for the text fetch too,
// and only web protocols are fetched.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "function/handles.h"
#include "function/httpOptions.h"
#include "function/netProbe.h"
#include "function/runState.h"
#include "readwebtextfile/readWebText.h"
#include "serverDB/serverData.h"
#include "transport_test_support.h"

namespace {

using namespace transporttest;

// ---------------------------------------------------------------- stop requests

// Sets stop_flag (now or after a pause) and clears it again at the end of the scope.
class ScopedStop {
public:
    // A zero pause stores the flag in the calling thread, so the stop already holds when the
    // constructor returns, and setter_ stays without a thread.
    explicit ScopedStop(std::chrono::milliseconds after = std::chrono::milliseconds(0)) {
        if (after.count() == 0) {
            stop_flag.store(1);
        } else {
            // The pause is captured by value because the thread outlives the constructor's
            // parameter.
            setter_ = std::thread([after] {
                std::this_thread::sleep_for(after);
                stop_flag.store(1);
            });
        }
    }
    // Joining comes before clearing: a setter still asleep would otherwise store 1 after the 0 and
    // leave the stop on for later tests. A scope that ends early therefore waits out the rest of
    // the pause.
    ~ScopedStop() {
        if (setter_.joinable()) setter_.join();
        stop_flag.store(0);
    }

private:
    std::thread setter_;
};

// Lives outside the test because the stop check is handed over as a plain function pointer, and a
// lambda that captures a local cannot become one.
std::atomic<bool> gCheckSaysStop{false};

// Runs the same hanging request twice, ended once by stop_flag and once by the installed check,
// both turning on 300 ms after the setter thread starts, when the request should be waiting for
// its reply.
TEST_F(ServerDataTest, StopEndsATransferUnderWay) {
    config.httpTimeout = 30;
    // The server never answers, so the request can end just by the stop or by the 30 s limit.
    server_.reply("/CID/schedule.asp", {.hang = true});
    EffectsRecorder rec;
    ScopedServerEffects fx(rec.effects());
    const std::string aborted =
        std::string("curl_easy_perform() failed: ") + curl_easy_strerror(CURLE_ABORTED_BY_CALLBACK) + "\n";
    for (const char* how : {"stop_flag", "stop check"}) {
        std::chrono::steady_clock::duration took;
        std::string err;
        {
            // Declared inside the inner block so that its destructor clears stop_flag before the
            // second round starts; otherwise that round could be ended by the flag instead of the
            // check.
            std::unique_ptr<ScopedStop> stop;
            std::thread checkSetter;
            if (std::string(how) == "stop_flag") {
                stop = std::make_unique<ScopedStop>(std::chrono::milliseconds(300));
            } else {
                setHttpStopCheck(+[] { return gCheckSaysStop.load(); });
                checkSetter = std::thread([] {
                    std::this_thread::sleep_for(std::chrono::milliseconds(300));
                    gCheckSaysStop.store(true);
                });
            }
            ::testing::internal::CaptureStderr();
            const auto start = std::chrono::steady_clock::now();
            getServerData("todayweek=FMON", 2);
            took = std::chrono::steady_clock::now() - start;
            err = ::testing::internal::GetCapturedStderr();
            // The setter must be finished before gCheckSaysStop is cleared below, or its late
            // store would survive the reset. In the stop_flag round there is no thread to join.
            if (checkSetter.joinable()) checkSetter.join();
            setHttpStopCheck(nullptr);
            gCheckSaysStop.store(false);
        }
        // Comparing the whole of standard error also rules out any further line after the abort
        // message.
        EXPECT_EQ(err, aborted) << how;
        // The check runs about once a second while nothing moves; the limit is 30 s.
        EXPECT_LT(took, std::chrono::seconds(5)) << how;
        EXPECT_TRUE(rec.events().empty()) << how;
    }
    // Without a stop the same handles work as before.
    server_.reply("/CID/schedule.asp", {200, "<root><data/></root>", false});
    ::testing::internal::CaptureStderr();
    getServerData("todayweek=FMON", 2);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(ServerDataTest, FinalRequestsRunThroughAStopWithinTheirLimit) {
    config.httpTimeout = 30;
    // The stop is already on before the first request and lasts to the end of the test, so
    // whatever gets through below does so because of HttpFinalRequests.
    ScopedStop stop;
    server_.reply("/CID/insertCIDLog.asp", {200, "ok", false});
    server_.reply("/CID/updateVersion.asp", {.hang = true});
    ::testing::internal::CaptureStderr();
    {
        // The limit is in milliseconds and holds for requests made while this object lives; the
        // inner block ends it before the output is checked.
        HttpFinalRequests last(2000);
        getServerData("f2=End", 5);
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    // Asserted rather than expected, since the next line indexes the first request.
    ASSERT_EQ(server_.requests().size(), 1u);
    EXPECT_EQ(server_.requests()[0].body, std::string(kPrefix) + "&f2=End");

    // Outside the scope the stop holds again.
    ::testing::internal::CaptureStderr();
    getServerData("f2=after", 5);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              std::string("curl_easy_perform() failed: ") + curl_easy_strerror(CURLE_ABORTED_BY_CALLBACK) + "\n");

    // A server that never answers holds a final request only for its limit.
    ::testing::internal::CaptureStderr();
    const auto start = std::chrono::steady_clock::now();
    {
        // The 1000 ms here must win over the 30 s of config.httpTimeout. The bounds below show it:
        // at least 900 ms means the pending stop did not cut the request short, and under 6 s
        // means the configured limit was not used.
        HttpFinalRequests last(1000);
        getServerData("f1=v", 9);
    }
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              std::string("curl_easy_perform() failed: ") + curl_easy_strerror(CURLE_OPERATION_TIMEDOUT) + "\n" +
                  failedLine("POST", server_.base() + "/CID/updateVersion.asp", CURLE_OPERATION_TIMEDOUT));
    EXPECT_GE(took, std::chrono::milliseconds(900));
    EXPECT_LT(took, std::chrono::seconds(6));
}

// ---------------------------------------------------------------- HTTP options

TEST(HttpSettingsTest, CleartextIsRefusedBeforeAnythingIsSent) {
    serverdbLibraries();
    SavedSettings saved;
    char savedAddress[sizeof serverAddress];
    std::memcpy(savedAddress, serverAddress, sizeof serverAddress);
    config.httpTimeout = 10;
    // A working listener with replies ready: had a request been let through, it would have been
    // answered, so the errors below come from the refusal alone.
    LoopbackHttp plain(LoopbackHttp::Scheme::Plain);
    ASSERT_TRUE(plain.ok());
    plain.reply("/CID/updateVersion.asp", {200, "ok", false});
    plain.reply("/ip", {200, "203.0.113.9", false});
    SET_TEXT(serverAddress, (plain.base() + "/CID/").c_str());

    ::testing::internal::CaptureStderr();
    getServerData("f1=v", 9);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              std::string("curl_easy_perform() failed: ") + curl_easy_strerror(CURLE_UNSUPPORTED_PROTOCOL) + "\n" +
                  failedLine("POST", plain.base() + "/CID/updateVersion.asp", CURLE_UNSUPPORTED_PROTOCOL));
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(read_web_text((plain.base() + "/CID/serveradd.txt").c_str()), nullptr);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              failedLine("GET", plain.base() + "/CID/serveradd.txt", CURLE_UNSUPPORTED_PROTOCOL));
    // The common options of every other request (the push sender's too).
    curl_ptr direct(curl_easy_init());
    ASSERT_TRUE(direct);
    // The refusal shows up when the transfer is performed, with the scheme judged against the
    // options set here.
    applyHttpSettings(direct.get());
    curl_easy_setopt(direct.get(), CURLOPT_URL, (plain.base() + "/ip").c_str());
    curl_easy_setopt(direct.get(), CURLOPT_WRITEFUNCTION, discard);
    EXPECT_EQ(curl_easy_perform(direct.get()), CURLE_UNSUPPORTED_PROTOCOL);
    // Has to be checked before getPublicIP() below, which opens the one connection this listener
    // gets.
    EXPECT_EQ(plain.connections(), 0) << "nothing reached the cleartext listener";

    // The public-address echo may answer in cleartext.
    SET_TEXT(config.publicIpUrl, (plain.base() + "/ip").c_str());
    // Cleared first so that an address left from earlier cannot satisfy the comparison.
    std::memset(publicIP, 0, sizeof publicIP);
    getPublicIP();
    EXPECT_STREQ(publicIP, "203.0.113.9");
    EXPECT_EQ(plain.connections(), 1);
    std::memcpy(serverAddress, savedAddress, sizeof serverAddress);
}

TEST(HttpSettingsTest, CleartextSettingsAreToldOnceEach) {
    SavedSettings saved;
    SET_TEXT(config.serverUrl, "https://mgmt.example/CID/");
    // The upper-case scheme must pass as well: the check ignores case.
    SET_TEXT(config.addressFile, "HTTPS://files.example/CID/serveradd.txt");
    SET_TEXT(config.tokenUrl, "https://oauth.example/token");
    SET_TEXT(config.fcmUrl, "https://fcm.example");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(refuseCleartextSettings(), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

    // Two of the four settings change and the other two stay https, hence the count of 2. One has
    // the wrong scheme and the other has none, and both are refused.
    SET_TEXT(config.serverUrl, "http://mgmt.example/CID/");
    SET_TEXT(config.fcmUrl, "fcm.example");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(refuseCleartextSettings(), 2);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[SERVER] url refused: \"http://mgmt.example/CID/\" is not an https:// address; nothing is sent to it\n"
              "[PUSH] fcmUrl refused: \"fcm.example\" is not an https:// address; nothing is sent to it\n");
}


TEST(HttpSettingsTest, TimeoutAppliesToTextFetch) {
    serverdbLibraries();
    SavedSettings saved;
    config.httpTimeout = 1;
    // The test certificate has to be trusted here; a failed handshake would also return nullptr,
    // without the time-out being involved.
    SET_TEXT(config.httpCa, tlstest::TestCert::get().caPath().c_str());
    LoopbackHttp server;
    ASSERT_TRUE(server.ok());
    server.reply("/slow", {.hang = true});
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(read_web_text((server.base() + "/slow").c_str()), nullptr);
    // The 1 s limit plus generous room for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
}

// An address that comes from outside cannot turn a web request into a local
// file read or another protocol.
TEST(HttpSettingsTest, OnlyWebProtocolsAreFetched) {
    serverdbLibraries();
    SavedSettings saved;
    // A writable array, because mkstemp replaces the X's in place with the name it picked.
    char path[] = "/tmp/vexlon-proto-XXXXXX";
    int f = mkstemp(path);
    ASSERT_GE(f, 0);
    ASSERT_EQ(write(f, "secret", 6), 6);
    close(f);
    // The path starts with a slash, so the address gets three in a row, which means an empty host
    // and a local file.
    const std::string url = std::string("file://") + path;
    EXPECT_EQ(read_web_text(url.c_str()), nullptr);
    // Without the restriction the same fetch works, so the check above is the option's doing.
    curl_ptr plain(curl_easy_init());
    ASSERT_TRUE(plain);
    curl_easy_setopt(plain.get(), CURLOPT_URL, url.c_str());
    // Returning the full byte count tells libcurl the data was taken; a smaller number would fail
    // the transfer with a write error.
    curl_easy_setopt(plain.get(), CURLOPT_WRITEFUNCTION,
                     +[](void*, size_t s, size_t n, void*) { return s * n; });
    EXPECT_EQ(curl_easy_perform(plain.get()), CURLE_OK);
    unlink(path);
}

}  // namespace
