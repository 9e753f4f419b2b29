// The controller's outbox: what the transport's verdict on a transfer keeps.
#include <gtest/gtest.h>

#include <curl/curl.h>

#include <memory>

#include "outbox_test_support.h"
#include "serverDB/outbox.h"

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
    // A record is kept when its kind is 5 or 7 and the transfer was not delivered. {5, 404} was
    // answered, so it goes; {9, 503} was not delivered but has the wrong kind.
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
        // The box is shared by the cases and grows with each kept record, so the size is compared
        // with the one just before.
        const size_t before = box_->size();
        outboxAfterTransfer("f1=x", c.kind, c.res, c.status);
        EXPECT_EQ(box_->size(), before + (c.kept ? 1 : 0)) << c.kind << " " << c.status;
    }
}

}  // namespace
