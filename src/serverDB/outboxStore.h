// The outbox store: call records and log entries whose transfer failed, kept
// on disk and handed out again, oldest first, for sending.
//
// File format, one record a line:
//   <mark><kind> <crc> <data>\n
// mark '+' for a record still to send, '-' for one sent (or given up); kind the
// request kind; crc the CRC-32 (IEEE, as zlib computes it) of "<kind> <data>"
// of the line as written, in 8 lower-case hex digits; data the sender's field
// text (the fixed form prefix is put in front again when it is sent), with
// backslash, line feed and carriage return written as \\, \n and \r and
// other control bytes as \xHH. Records are appended and flushed to disk one
// by one; a sent record is marked in place by overwriting its mark (the mark
// is not flushed on its own), and the file is truncated once
// nothing waits or rewritten (through a temporary file and a rename) once the
// sent lines outweigh the waiting ones. A last line without its line feed (cut
// by a power loss) and a line whose CRC does not match are ignored.
//
// The file is a regular file of the outbox's own: a symbolic link, a file
// with other names (hard links) or anything but a regular file in its place
// is reported and left alone, and nothing is kept in that run. The file is
// read as a stream at start, holding at most max records whatever its size.
//
// A record is removed only after its own reply; a crash or power loss between
// that reply and the mark reaching the disk sends it once more at the next
// start: delivery is at least once. A record the server does not take waits a
// back-off of its own (1 min, doubling to 1 h, kept in memory only) while the
// records behind it are sent.
#pragma once
#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <sys/types.h>

#include "function/handles.h"
#include "serverDB/outboxFile.h"

struct OutboxRecord {
    int kind = 0;
    std::string data;
};

// How long a record waits after its n-th refusal in a row (n >= 1): 1 min,
// doubling to at most 1 h.
std::chrono::seconds outboxBackoff(int refusals);

// What one pass of Outbox::drain did.
struct OutboxPass {
    size_t taken = 0;      // records the server took, now removed
    size_t refused = 0;    // records not taken, each now waiting out its back-off
    bool failing = false;  // ended because two records in a row were not taken
};

using OutboxClock = std::chrono::steady_clock::time_point (*)();

// The records on disk and in memory. Thread-safe: every member takes the lock.
class Outbox {
public:
    // path: the file; max: the most records kept (0 or below: nothing is kept);
    // now: the clock of the back-offs.
    Outbox(std::string path, int max, OutboxClock now = std::chrono::steady_clock::now);
    ~Outbox();
    Outbox(const Outbox&) = delete;
    Outbox& operator=(const Outbox&) = delete;

    // Reads the file left by an earlier run; a missing file holds nothing.
    // Repairs a torn last line and drops the oldest records beyond max, saying
    // so on standard output. Returns the number of records waiting.
    size_t load();

    // Records waiting.
    size_t size() const;

    // Appends a record and flushes it to disk before returning. When the
    // outbox is full the oldest records make room, and one line says how many.
    // False when the record could not be written (the reason is printed).
    bool add(int kind, const char* data);

    // Sends the records that are due, oldest first, one at a time through
    // send, which returns whether the server took it; each is removed only
    // after that. A record not taken waits its back-off (outboxBackoff) and
    // the pass goes on with the next one, so that it holds up no other. The
    // pass ends when no record is due, after limit records were offered, when
    // two records in a row were not taken (the server itself is failing), or
    // when stop returns true before the next one.
    OutboxPass drain(const std::function<bool(const OutboxRecord&)>& send, size_t limit,
                     const std::function<bool()>& stop);

    // The outcome of a request to the management server (a record's or any
    // other). A refusal among other failures is the server's own failing,
    // not the record's: the first success after such a spell makes every
    // record refused in it due at once (true when there was one), while a
    // record refused between successes keeps its back-off.
    bool noteOutcome(bool delivered);

    // True when a record waits whose back-off is over (or that has none).
    bool hasDue() const;

    // Copies of the waiting records, oldest first (for checks).
    std::deque<OutboxRecord> records() const;

private:
    struct Entry {
        uint64_t id;
        off_t offset;  // of the line in the file
        size_t length; // of the line, line feed included
        int kind;
        std::string data;
        int refusals = 0;                                // in a row
        std::chrono::steady_clock::time_point due{};     // not before then
        // Its last refusal: next to another failure (the server failing), or
        // not yet known (settled by the next outcome).
        bool inSpell = false;
        bool unsettled = false;
    };

    size_t loadLocked();
    bool readStream(size_t& dropped, off_t& droppedEnd);
    bool ensureOpen();
    void markSent(const Entry& e);
    void markWaitingBefore(off_t end);
    void dropOldest(size_t count);
    void compact();
    int makeTemporary(const std::string& tmp);
    bool rewrite();
    bool nextDue(uint64_t after, uint64_t& id, OutboxRecord& out) const;
    void remove(uint64_t id);
    std::chrono::seconds refuse(uint64_t id);

    const std::string path_;
    const size_t max_;
    const OutboxClock now_;
    mutable std::mutex mu_;
    std::deque<Entry> pending_;
    unique_fd fd_;
    off_t size_ = 0;       // length of the file
    off_t sentBytes_ = 0;  // bytes of lines that no longer wait
    uint64_t nextId_ = 1;
    bool loaded_ = false;
    bool disabled_ = false;  // the file could not be read or is not ours: it is left alone
    bool tmpBlocked_ = false;  // told once: a directory stands at the temporary file's name
    int failsInRow_ = 0;       // requests to the server that failed in a row
};
