// Caller-ID frames: parseCidFrame over one read as the reader makes it (a
// 16-byte buffer cleared to zeros, then up to 16 bytes read into it), then the
// same bytes through the frame assembler in pieces, and the hand-over of each
// accepted number through the caller slot.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz_support.h"
#include "function/callerSlot.h"
#include "vexlon/cid.h"

namespace {
constexpr size_t kFrame = 16;
constexpr size_t kNumber = 14;
constexpr unsigned char kUntouched = 0x5A;

bool endsNumber(unsigned char c) { return c == ' ' || c == '\0' || c == '\r' || c == '\n'; }

bool acceptable(const char* number) {
    const size_t len = std::strlen(number);
    if (len < 3 || len > 13 || std::memcmp(number, "010", 3) != 0) return false;
    for (size_t i = 0; i < len; ++i)
        if (number[i] < '0' || number[i] > '9') return false;
    return true;
}

void checkOutcomes(const std::vector<CidOutcome>& out, CidAssembler& frames) {
    for (const CidOutcome& o : out) {
        FUZZ_CHECK(o.result >= -1 && o.result <= 1);
        FUZZ_CHECK(o.bytes.size() <= kFrame);
        FUZZ_CHECK(o.result == -1 ? o.number.empty() : o.bytes.size() >= 13);
        FUZZ_CHECK((o.result == 1) == (o.result >= 0 && acceptable(o.number.c_str())));
        if (o.result == 1) {
            inTelClear();
            FUZZ_CHECK(callerSlotPut(o.number.c_str()));
            char seen[kNumber];
            inTelCopy(seen);
            FUZZ_CHECK(std::strcmp(seen, o.number.c_str()) == 0);
            FUZZ_CHECK(callerSlotDone(seen));
            FUZZ_CHECK(inTelEmpty());
        }
    }
    // Whatever waits is less than one frame: nothing piles up.
    FUZZ_CHECK(frames.pending() < kFrame);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    // First byte: what read() returned, -2 to 16 (negative: a failed read).
    const long n = static_cast<long>(data[0] % 19) - 2;
    // Exactly 16 bytes on the heap, so a look past the buffer is caught.
    unsigned char* frame = static_cast<unsigned char*>(std::calloc(kFrame, 1));
    char* number = static_cast<char*>(std::malloc(kNumber));
    FUZZ_CHECK(frame && number);
    const size_t got = n > 0 ? static_cast<size_t>(n) : 0;
    std::memcpy(frame, data + 1, got < size - 1 ? got : size - 1);
    std::memset(number, kUntouched, kNumber);

    const int r = parseCidFrame(frame, n, number);

    if (n <= 12) {
        // Dropped: the number buffer is not touched.
        FUZZ_CHECK(r == -1);
        for (size_t i = 0; i < kNumber; ++i) FUZZ_CHECK(static_cast<unsigned char>(number[i]) == kUntouched);
    } else {
        FUZZ_CHECK(r == 0 || r == 1);
        FUZZ_CHECK(terminatedWithin(number, kNumber));
        const size_t len = std::strlen(number);
        FUZZ_CHECK(len <= 13);
        // The bytes from offset 3 on, up to a number's end or the frame's.
        FUZZ_CHECK(std::memcmp(number, frame + 3, len) == 0);
        FUZZ_CHECK(3 + len <= static_cast<size_t>(n));
        FUZZ_CHECK(3 + len == static_cast<size_t>(n) || len == 13 || endsNumber(frame[3 + len]));
        for (size_t i = 0; i < len; ++i) FUZZ_CHECK(!endsNumber(static_cast<unsigned char>(number[i])));
        FUZZ_CHECK(r == (acceptable(number) ? 1 : 0));
    }
    std::free(frame);
    std::free(number);

    // The same bytes as a line brings them: pieces of 1 to 16 bytes, polls a
    // cycle apart, with an empty poll after a piece when byte 0 says so.
    CidAssembler frames(200000);
    int64_t t = 0;
    const size_t piece = static_cast<size_t>(data[0] % 16) + 1;
    for (size_t at = 1; at < size; at += piece) {
        const size_t len = size - at < piece ? size - at : piece;
        checkOutcomes(frames.feed(data + at, len, t), frames);
        t += 200000;
        if ((data[at] ^ data[0]) & 1) {
            checkOutcomes(frames.idle(t), frames);
            t += 200000;
        }
    }
    checkOutcomes(frames.idle(t), frames);
    FUZZ_CHECK(frames.pending() == 0);
    inTelClear();
    return 0;
}
