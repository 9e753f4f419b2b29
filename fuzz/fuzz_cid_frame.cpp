// Caller-ID frame step: parseCidFrame over one read as the reader makes it
// (a 16-byte buffer cleared to zeros, then up to 16 bytes read into it), and
// the hand-over of an accepted number through the inTel slot.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz_support.h"
#include "vexlon/cid.h"

namespace {
constexpr size_t kFrame = 16;
constexpr size_t kNumber = 14;
constexpr unsigned char kUntouched = 0x5A;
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
        // The bytes from offset 3 on, up to a space, a zero byte or 13 bytes.
        FUZZ_CHECK(std::memcmp(number, frame + 3, len) == 0);
        FUZZ_CHECK(std::memchr(number, ' ', len) == nullptr);
        FUZZ_CHECK(len == 13 || frame[3 + len] == ' ' || frame[3 + len] == '\0');
        // Bytes past what was read are zero, so the number ends within the read.
        FUZZ_CHECK(3 + len <= static_cast<size_t>(n));
        const bool mobile = len >= 3 && std::memcmp(number, "010", 3) == 0;
        FUZZ_CHECK(r == (mobile ? 1 : 0));

        // What the reader then does with it.
        char seen[kNumber];
        if (r == 1) {
            inTelStore(number);
            FUZZ_CHECK(!inTelEmpty());
            inTelCopy(seen);
            FUZZ_CHECK(terminatedWithin(seen, kNumber));
            FUZZ_CHECK(std::strcmp(seen, number) == 0);
        } else {
            inTelClear();
            FUZZ_CHECK(inTelEmpty());
            inTelCopy(seen);
            FUZZ_CHECK(seen[0] == '\0');
        }
    }
    std::free(frame);
    std::free(number);
    return 0;
}
