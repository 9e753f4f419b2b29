// The receive buffer every reply is read into (function/replyBuffer): pieces
// joined as text, and the cap on a reply's length.
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "function/replyBuffer.h"
#include "function/replyCap.h"
#include "readwebtextfile/readWebText.h"

namespace {

struct OwnedBuffer {
    ResponseBuffer buf{static_cast<char*>(std::calloc(1, 1)), 0};
    ~OwnedBuffer() { std::free(buf.bytes); }
};

TEST(WriteMemoryCallbackTest, JoinsPiecesAsText) {
    OwnedBuffer b;
    char first[] = "<root>";
    char second[] = "<data/></root>";
    EXPECT_EQ(WriteMemoryCallback(first, 1, 6, &b.buf), 6u);
    EXPECT_EQ(WriteMemoryCallback(second, 2, 7, &b.buf), 14u);
    EXPECT_EQ(b.buf.length, 20u);
    EXPECT_STREQ(b.buf.bytes, "<root><data/></root>");
    EXPECT_EQ(write_callback_text(first, 6, 1, &b.buf), 6u);
    EXPECT_STREQ(b.buf.bytes, "<root><data/></root><root>");
}

TEST(WriteMemoryCallbackTest, ReplyOverTheLimitFailsAndKeepsWhatItHad) {
    OwnedBuffer b;
    std::vector<char> piece(kMaxReplyBytes - 3, 'a');
    ASSERT_EQ(WriteMemoryCallback(piece.data(), 1, piece.size(), &b.buf), piece.size());
    char tail[] = "xyz!";
    EXPECT_EQ(WriteMemoryCallback(tail, 1, 3, &b.buf), 3u) << "exactly the limit is taken";
    EXPECT_EQ(b.buf.length, kMaxReplyBytes);
    EXPECT_EQ(WriteMemoryCallback(tail + 3, 1, 1, &b.buf), 0u);
    EXPECT_EQ(b.buf.length, kMaxReplyBytes);
    EXPECT_EQ(b.buf.bytes[kMaxReplyBytes - 1], 'z');
    EXPECT_EQ(b.buf.bytes[kMaxReplyBytes], '\0');
}

TEST(WriteMemoryCallbackTest, OverflowingSizeIsRefused) {
    OwnedBuffer b;
    char piece[4] = "abc";
    EXPECT_EQ(WriteMemoryCallback(piece, static_cast<size_t>(-1) / 2, 4, &b.buf), 0u);
    EXPECT_EQ(b.buf.length, 0u);
    EXPECT_STREQ(b.buf.bytes, "");
}

}  // namespace
