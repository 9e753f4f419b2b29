// The controller's outbox: what the transport's verdict on a transfer keeps.
#include <gtest/gtest.h>

#include <curl/curl.h>

#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "function/callerSlot.h"
#include "outbox_test_support.h"
#include "scratch_dir.h"
#include "serverDB/outbox.h"
#include "serverDB/outboxSender.h"
#include "serverDB/reports.h"
#include "serverDB/serverData.h"
#include "transport_test_support.h"

namespace {

// The controller's outbox: what the transport's verdict does with it.
class InstalledOutboxTest : public OutboxTest {
protected:
    // The base set-up runs first, before path_ is used to build the box.
    void SetUp() override {
        OutboxTest::SetUp();
        box_ = std::make_unique<Outbox>(path_, 100);
        outboxUse(box_.get());
    }
    // The box is uninstalled before it is destroyed, so the installed pointer does not outlive it.
    void TearDown() override {
        outboxUse(nullptr);
        box_.reset();
        OutboxTest::TearDown();
    }
    std::unique_ptr<Outbox> box_;
};

TEST_F(InstalledOutboxTest, OnlyUndeliveredHistoryIsKept) {
    struct Case {
        int kind;
        CURLcode res;
        long status;
        bool taken;
        bool kept;
    } cases[] = {
        {7, CURLE_COULDNT_CONNECT, 0, false, true},  {5, CURLE_OPERATION_TIMEDOUT, 0, false, true},
        {7, CURLE_OK, 500, false, true},             {7, CURLE_OK, 200, true, false},
        {5, CURLE_OK, 404, true, false},             {0, CURLE_COULDNT_CONNECT, 0, false, false},
        {6, CURLE_COULDNT_CONNECT, 0, false, false}, {9, CURLE_OK, 503, false, false},
        {2, CURLE_COULDNT_CONNECT, 0, false, false},
    };
    for (const Case& c : cases) {
        const size_t before = box_->size();
        EXPECT_EQ(outboxAfterTransfer("f1=x", c.kind, c.res, c.status), c.taken) << c.kind << " " << c.status;
        EXPECT_EQ(box_->size(), before + (c.kept ? 1 : 0)) << c.kind << " " << c.status;
        // A replayed record is judged the same and never kept a second time.
        EXPECT_EQ(outboxAfterTransfer("f1=x", c.kind, c.res, c.status, OutboxUse::Replay), c.taken) << c.kind;
        EXPECT_EQ(box_->size(), before + (c.kept ? 1 : 0)) << c.kind << " " << c.status;
    }
}

// The server's answer to every replayed record, as the transport tells it.
long gReplayStatus = 500;
bool replayAnswered(const OutboxRecord& r) {
    return outboxAfterTransfer(r.data.c_str(), r.kind, CURLE_OK, gReplayStatus, OutboxUse::Replay);
}

std::chrono::steady_clock::time_point gNow{};
std::chrono::steady_clock::time_point now() { return gNow; }

// A server-wide spell of 500s: the records it refused go again at once, in
// order, with the first success after it; a record refused while others go
// through keeps its own back-off.
TEST_F(OutboxTest, RecordsRefusedInAServerWideSpellGoAgainAtTheNextSuccess) {
    gNow = std::chrono::steady_clock::time_point{} + std::chrono::hours(1000);
    Outbox box(path_, 100, now);
    outboxUse(&box);
    for (const char* data : {"f1=a", "f1=b", "f1=c"}) ASSERT_TRUE(box.add(7, data));
    const auto replay = [this](const OutboxRecord& r) {
        offered_.push_back(r.data);
        return replayAnswered(r);
    };

    // The server answers 500 to everything: two refusals end the pass.
    gReplayStatus = 500;
    OutboxPass pass = box.drain(replay, 100, nullptr);
    EXPECT_EQ(pass.refused, 2u);
    EXPECT_TRUE(pass.failing);
    outboxAfterTransfer("todayweek=FMON", 2, CURLE_OK, 500);  // a schedule check in the spell
    gNow += std::chrono::seconds(5);
    EXPECT_TRUE(box.hasDue());  // "c" was never offered

    // The server is back: a schedule check goes through.
    outboxAfterTransfer("todayweek=FMON", 2, CURLE_OK, 200);
    gReplayStatus = 200;
    offered_.clear();
    pass = box.drain(replay, 100, nullptr);
    EXPECT_EQ(offered_, (std::vector<std::string>{"f1=a", "f1=b", "f1=c"}));
    EXPECT_EQ(pass.taken, 3u);
    EXPECT_EQ(box.size(), 0u);

    // One record the server refuses while the others go through.
    for (const char* data : {"f1=d", "f1=e"}) ASSERT_TRUE(box.add(7, data));
    offered_.clear();
    const auto refuseD = [this](const OutboxRecord& r) {
        offered_.push_back(r.data);
        gReplayStatus = r.data == "f1=d" ? 500 : 200;
        return replayAnswered(r);
    };
    pass = box.drain(refuseD, 100, nullptr);
    EXPECT_EQ(offered_, (std::vector<std::string>{"f1=d", "f1=e"}));
    outboxAfterTransfer("todayweek=FMON", 2, CURLE_OK, 200);
    gNow += std::chrono::seconds(5);
    EXPECT_FALSE(box.hasDue()) << "its own back-off stands";
    gNow += std::chrono::seconds(60);
    EXPECT_TRUE(box.hasDue());
    outboxUse(nullptr);
}

}  // namespace

// ---------------------------------------------------------------- through the transport

namespace {

using namespace transporttest;

TEST_F(ServerDataTest, HistoryThatDidNotReachTheServerIsKept) {
    const std::string dir = makeScratchDir("outbox-transport");
    ASSERT_FALSE(dir.empty());
    const std::string path = dir + "/outbox";
    std::vector<std::pair<int, std::string>> kept;
    {
        Outbox box(path, 100);
        outboxUse(&box);
        server_.reply("/CID/insertCIDINDATA.asp", {500, "busy", false});
        server_.reply("/CID/insertCIDLog.asp", {404, "gone", false});
        server_.reply("/CID/updateDoorStatus.asp", {503, "busy", false});
        ::testing::internal::CaptureStdout();
        getServerData("f1=server-error", 7);
        getServerData("f1=not-found", 5);   // a reply: the server has it
        getServerData("f1=door", 0);        // state, not history
        config.httpTimeout = 1;
        server_.reply("/CID/insertCIDLog.asp", {.hang = true});
        getServerData("f1=timed-out", 5);
        SET_TEXT(serverAddress, "http://127.0.0.1:1/CID/");
        getServerData("f1=refused", 7);
        const std::string out = ::testing::internal::GetCapturedStdout();
        outboxUse(nullptr);
        for (const OutboxRecord& r : box.records()) kept.emplace_back(r.kind, r.data);
        EXPECT_NE(out.find("outbox: kept insertCIDINDATA.asp (3 waiting)\n"), std::string::npos) << out;
    }
    EXPECT_EQ(kept, (std::vector<std::pair<int, std::string>>{
                        {7, "f1=server-error"}, {5, "f1=timed-out"}, {7, "f1=refused"}}));
    removeScratchDir(dir);
}

TEST_F(ServerDataTest, RecordsHandedOverGoOutInOrderAndTheStopSendsTheRest) {
    const std::string dir = makeScratchDir("outbox-handover");
    ASSERT_FALSE(dir.empty());
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(dir.c_str()), 0);
    config.outboxMax = 100;
    server_.reply("/CID/insertCIDINDATA.asp", {200, "ok", false});
    ::testing::internal::CaptureStdout();
    // Without the sending thread nothing is taken: the caller sends it.
    EXPECT_FALSE(outboxHandOver("f1=direct", 7));
    outboxStart();
    for (int i = 0; i < 6; ++i) EXPECT_TRUE(outboxHandOver(("f1=r" + std::to_string(i)).c_str(), 7));
    // The call record leaves through the thread as well.
    inTelStore("01012345678");
    insertCIDINDATAToServer();
    inTelClear();
    // The stop comes at once: what the thread has not sent yet, the stop does.
    outboxStop();
    EXPECT_FALSE(outboxHandOver("f1=after", 7));
    ::testing::internal::GetCapturedStdout();
    outboxUse(nullptr);
    ASSERT_EQ(chdir(cwd), 0);
    std::vector<std::string> bodies;
    for (const auto& s : server_.requests()) bodies.push_back(s.body);
    ASSERT_EQ(bodies.size(), 7u);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(bodies[i], std::string(kPrefix) + "&f1=r" + std::to_string(i));
    EXPECT_NE(bodies[6].find("&f3=01012345678&f4="), std::string::npos) << bodies[6];
    removeScratchDir(dir);
}

}  // namespace
