// Caller screening: the outcome table, the door decision before the pushes,
// and the request.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "serverDB/screening.h"
#include "serverDB/seam.h"
#include "serverDB/serverData.h"
#include "serverDB/transport.h"
#include "vexlon/cid.h"
#include "serverdb_test_support.h"

namespace {

using Events = std::vector<std::string>;

// One server reply and what parseXMLResponseBlack must make of it: the value left in iBlack, the
// recorded effects in their exact order, and whether stderr carries the parse-failure line.
struct ScreeningCase {
    const char* name;
    const char* reply;
    int iBlack;
    Events events;
    bool parseFailure;
};

// Makes a failing case show its name instead of a raw dump of the struct. GoogleTest finds it by
// argument-dependent lookup, so it has to stay in the namespace of ScreeningCase.
void PrintTo(const ScreeningCase& c, std::ostream* os) { *os << c.name; }

class ScreeningTest : public ::testing::TestWithParam<ScreeningCase> {
protected:
    void SetUp() override {
        serverdbLibraries();
        resetDoorState();
        inTelClear();
    }
    void TearDown() override {
        resetDoorState();
        inTelClear();
    }
    SavedSettings saved_;
    EffectsRecorder rec_;
    // Built from rec_, so it must be declared after it. Destruction runs in reverse, which ends
    // these effects while the recorder still exists.
    ScopedServerEffects fx_{rec_.effects()};
};

TEST_P(ScreeningTest, Outcome) {
    const ScreeningCase& c = GetParam();
    // Each reply is tried from both values, because a handler that never wrote iBlack would pass
    // whenever the old value happened to match the expected one.
    for (int before : {0, 1}) {
        rec_.clear();
        iBlack = before;
        ::testing::internal::CaptureStderr();
        parseXMLResponseBlack(c.reply);
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(iBlack.load(), c.iBlack) << "iBlack before " << before;
        EXPECT_EQ(rec_.events(), c.events);
        EXPECT_EQ(err.find("Failed to parse XML\n") != std::string::npos, c.parseFailure) << err;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ScreeningTest,
    ::testing::Values(
        ScreeningCase{"Unparsable", "<html><body>Internal error", 0, {"relayOn"}, true},
        ScreeningCase{"EmptyBody", "", 0, {"relayOn"}, true},
        ScreeningCase{"NoRow", "<?xml version=\"1.0\"?><root><data/></root>", 0, {"push:", "relayOn"}, false},
        ScreeningCase{"OneRow", "<root><data><row FID=\"0001\" FTEL=\"01012345678\"/></data></root>", 1,
                      {"blink", "push:Black List"}, false},
        ScreeningCase{"RowWithoutAttributes", "<root><data><row/></data></root>", 1, {"blink", "push:Black List"}, false},
        ScreeningCase{"SeveralRowsAndDataCountAsOne",
                      "<root><data><row/><row/></data><data><row/></data></root>", 1, {"blink", "push:Black List"},
                      false},
        ScreeningCase{"RowUnderRootNotSeen", "<root><row FID=\"0001\"/><data/></root>", 0, {"push:", "relayOn"}, false},
        ScreeningCase{"OtherElementsOnly", "<root><data><item/></data><list><row/></list></root>", 0,
                      {"push:", "relayOn"}, false}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(ScreeningTest, CheckBlackAsksWithLineAndCaller) {
    SET_TEXT(config.tel, "0212345678");
    struct {
        const char* number;
        const char* expected;
    } cases[] = {
        {"01012345678", "request:3:f1=0212345678&f2=01012345678"},
        {"010 1&f9=x", "request:3:f1=0212345678&f2=010%201%26f9%3Dx"},
    };
    // The second number shows the encoding: the space, "&" and "=" of "010 1&f9=x" become %20, %26
    // and %3D, so caller text stays inside f2 and cannot add a field of its own.
    for (const auto& c : cases) {
        rec_.clear();
        inTelStore(c.number);
        checkBlack();
        EXPECT_EQ(rec_.events(), Events{c.expected}) << c.number;
    }
}

TEST_F(ScreeningTest, FailedTransferChangesNothing) {
    // Nobody listens on the port: the transport reports, the handler never runs.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed address leaves the port at 0, so bind picks a free one and getsockname reads it
    // back. Closing the socket then leaves a port where a connection is refused.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    // serverAddress is shared by the whole program, so its full array is copied here and put back
    // before the final checks.
    char saved[sizeof serverAddress];
    std::memcpy(saved, serverAddress, sizeof saved);
    SET_TEXT(serverAddress, ("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/CID/").c_str());
    config.httpTimeout = 10;

    ServerEffects e = rec_.effects();
    // Only the request goes through the real transport; the other effects still land in the
    // recorder, so the empty event list below proves that no relay, blink or push followed.
    e.request = [](const char* data, int kind) { return getServerData(data, kind); };
    ScopedServerEffects fx(e);
    inTelStore("01012345678");
    // Starts at 1 because a handler run on an empty reply would reset it to 0, as the EmptyBody
    // row shows.
    iBlack = 1;
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(checkBlack()) << "no reply decided nothing";
    const std::string err = ::testing::internal::GetCapturedStderr();
    std::memcpy(serverAddress, saved, sizeof saved);
    EXPECT_EQ(err.rfind("curl_easy_perform() failed: ", 0), 0u) << err;
    EXPECT_EQ(iBlack.load(), 1);
    EXPECT_EQ(rec_.events(), Events{});
}

}  // namespace
