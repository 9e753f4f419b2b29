#include "vexlon/cidFrame.h"

#include <cstring>

namespace {

constexpr size_t kNumberStart = 3;
constexpr size_t kShortest = 13;  // a frame of 12 bytes or fewer is noise

bool endsNumber(unsigned char c) { return c == ' ' || c == '\0' || c == '\r' || c == '\n'; }

}  // namespace

int parseCidFrame(const unsigned char* frame, long n, char* number) {
    if (n < static_cast<long>(kShortest)) return -1;
    const size_t end = n < static_cast<long>(kCidFrameMax) ? static_cast<size_t>(n) : kCidFrameMax;
    size_t len = 0;
    while (kNumberStart + len < end && !endsNumber(frame[kNumberStart + len])) ++len;
    memcpy(number, frame + kNumberStart, len);
    number[len] = '\0';
    if (len < 3 || strncmp(number, "010", 3) != 0) return 0;
    for (size_t i = 0; i < len; ++i)
        if (number[i] < '0' || number[i] > '9') return 0;  // line noise inside the number
    return 1;
}

std::vector<CidOutcome> CidAssembler::feed(const unsigned char* data, size_t n, int64_t now) {
    std::vector<CidOutcome> out;
    // Bytes that a read brings join what waits, however late the read: they
    // may have reached the line right after the last read. Only a poll that
    // finds nothing settles a fragment (idle).
    if (n > 0) {
        buf_.append(reinterpret_cast<const char*>(data), n);
        last_ = now;
    }
    decide(false, out);
    return out;
}

std::vector<CidOutcome> CidAssembler::idle(int64_t now) {
    std::vector<CidOutcome> out;
    if (!buf_.empty()) decide(now - last_ >= quiet_, out);
    return out;
}

void CidAssembler::reset() {
    buf_.clear();
    decided_ = false;
}

void CidAssembler::decide(bool quiet, std::vector<CidOutcome>& out) {
    for (;;) {
        if (!decided_) {
            // Line ends between frames are not the start of one.
            size_t skip = 0;
            while (skip < buf_.size() && (buf_[skip] == '\r' || buf_[skip] == '\n')) ++skip;
            buf_.erase(0, skip);
        }
        const size_t have = buf_.size();
        if (have == 0) break;
        const size_t window = have < kCidFrameMax ? have : kCidFrameMax;

        // Where the frame ends, when that is known yet.
        size_t end = 0;
        const void* lf = memchr(buf_.data(), '\n', window);
        if (lf)
            end = static_cast<size_t>(static_cast<const char*>(lf) - buf_.data()) + 1;
        else if (have >= kCidFrameMax)
            end = kCidFrameMax;
        else if (quiet)
            end = have;

        if (decided_) {
            if (end == 0) break;  // the rest of a decided frame may still come
            buf_.erase(0, end);
            decided_ = false;
            continue;
        }

        // A terminated number in a frame already long enough need not wait
        // for the frame's last bytes.
        bool terminated = false;
        for (size_t i = kNumberStart; i < window; ++i)
            if (endsNumber(static_cast<unsigned char>(buf_[i]))) {
                terminated = true;
                break;
            }
        const size_t take = end ? end : (terminated && have >= kShortest ? window : 0);
        if (take == 0) break;

        unsigned char frame[kCidFrameMax] = {};
        memcpy(frame, buf_.data(), take < kCidFrameMax ? take : kCidFrameMax);
        char number[kCidFrameMax] = {};
        CidOutcome o;
        o.result = parseCidFrame(frame, static_cast<long>(take), number);
        o.bytes.assign(buf_.data(), take);
        if (o.result >= 0) o.number = number;
        out.push_back(std::move(o));

        if (end) {
            buf_.erase(0, end);
        } else {
            decided_ = true;
        }
    }
}
