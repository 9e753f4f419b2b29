// The controller's outbox: what the transport's verdict on a transfer keeps.
#include <gtest/gtest.h>

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "outbox_test_support.h"
#include "serverDB/outbox.h"

namespace {

// The controller's outbox: what the transport's verdict does with it.
class InstalledOutboxTest : public OutboxTest {
protected:
    void SetUp() override {
        OutboxTest::SetUp();
        box_ = std::make_unique<Outbox>(path_, 100);
        outboxUse(box_.get());
    }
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
        bool kept;
    } cases[] = {
        {7, CURLE_COULDNT_CONNECT, 0, true},  {5, CURLE_OPERATION_TIMEDOUT, 0, true},
        {7, CURLE_OK, 500, true},             {7, CURLE_OK, 200, false},
        {5, CURLE_OK, 404, false},            {0, CURLE_COULDNT_CONNECT, 0, false},
        {6, CURLE_COULDNT_CONNECT, 0, false}, {9, CURLE_OK, 503, false},
        {2, CURLE_COULDNT_CONNECT, 0, false},
    };
    for (const Case& c : cases) {
        const size_t before = box_->size();
        outboxAfterTransfer("f1=x", c.kind, c.res, c.status);
        EXPECT_EQ(box_->size(), before + (c.kept ? 1 : 0)) << c.kind << " " << c.status;
    }
}

// The server's answer to every replayed record, as the transport tells it.
long gReplayStatus = 500;
void replayAnswered(const OutboxRecord& r) { outboxAfterTransfer(r.data.c_str(), r.kind, CURLE_OK, gReplayStatus); }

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
        return outboxReplay(replayAnswered, r);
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
        return outboxReplay(replayAnswered, r);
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
