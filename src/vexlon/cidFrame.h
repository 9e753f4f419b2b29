// Caller-ID frames: the number in one frame, and the assembly of frames from
// the bytes that successive polls of the port bring.
//
// A frame carries the caller's number from its fourth byte (offset 3) on; the
// three bytes before it belong to the decoder and are not interpreted. The
// number ends at a space, a zero byte, a carriage return or a line feed, or at
// the end of the frame. A frame is at most 16 bytes long and ends early at a
// line feed; a frame of 12 bytes or fewer is noise.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Bytes of one frame at most.
constexpr size_t kCidFrameMax = 16;

// The number of one complete frame of n bytes (n may be negative for a failed
// read; only the first 16 bytes of frame are looked at, and none past n).
// Returns -1 for a frame of 12 bytes or fewer (number untouched); otherwise
// the number is written into number (capacity 14) and the result is 1 when it
// holds only digits and begins with "010", 0 when it is rejected (another
// kind of number, empty, or garbled by any byte that is not a digit).
int parseCidFrame(const unsigned char* frame, long n, char* number);

// What became of one frame.
struct CidOutcome {
    int result;         // as parseCidFrame: 1 accepted, 0 rejected, -1 noise dropped
    std::string bytes;  // the frame's bytes as they were taken
    std::string number; // the number (empty for dropped noise)
};

// Joins the bytes of successive reads into frames. Times are microseconds of
// a monotonic clock, given by the caller, so tests can drive it with their own.
//
// A frame is decided as soon as its number is known to be complete: a number
// terminator has been seen in a frame of at least 13 bytes, a line feed ends
// the frame, or 16 bytes are there. Bytes that do not yet make a decided frame
// wait; once a poll finds nothing new quietMicros or more after the last bytes
// arrived, what waits is taken as a short frame (13 to 15 bytes) or
// dropped as noise (12 or fewer). Carriage returns and line feeds between
// frames are skipped.
class CidAssembler {
public:
    explicit CidAssembler(int64_t quietMicros) : quiet_(quietMicros) {}

    // Bytes read at time now; returns the frames decided, in order.
    std::vector<CidOutcome> feed(const unsigned char* data, size_t n, int64_t now);
    // A poll that brought nothing at time now; returns the frames decided.
    std::vector<CidOutcome> idle(int64_t now);
    // Forgets what waits (the port was closed).
    void reset();

    size_t pending() const { return buf_.size(); }
    // When what waits is settled if nothing joins it (quietMicros after its
    // last bytes); 0 when nothing waits.
    int64_t settlesAt() const { return buf_.empty() ? 0 : last_ + quiet_; }

private:
    void decide(bool quiet, std::vector<CidOutcome>& out);

    int64_t quiet_;
    int64_t last_ = 0;      // arrival of the newest waiting bytes
    std::string buf_;       // bytes from the start of the current frame on
    bool decided_ = false;  // the current frame's number has been given out
};
