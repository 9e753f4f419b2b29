// The outbox: call records and log entries whose transfer failed, kept on disk
// and sent again, oldest first, once the management server answers.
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
// A record is removed only after its own reply; a crash or power loss between
// that reply and the mark reaching the disk sends it once more at the next
// start: delivery is at least once.
#pragma once
#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <sys/types.h>

// The request kinds that are history rather than state: the log entry (5) and
// the call record (7). Only these are kept when their transfer fails.
bool outboxKeepsKind(int kind);

// Whether the server took a request: a reply whose HTTP status is below 500.
// No reply at all (status 0: no connection, time-out, TLS failure) or a server
// error (500 and above) is not delivered, whatever the transfer's own result.
bool outboxDelivered(CURLcode res, long status);

// CRC-32 (IEEE 802.3, reflected, as zlib's crc32) of n bytes.
uint32_t outboxCrc32(const char* bytes, size_t n);

// One line of the file for a record waiting to be sent (line feed included).
std::string outboxLine(int kind, const std::string& data);

struct OutboxRecord {
    int kind = 0;
    std::string data;
};

// The records on disk and in memory. Thread-safe: every member takes the lock.
class Outbox {
public:
    // path: the file; max: the most records kept (0 or below: nothing is kept).
    Outbox(std::string path, int max);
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

    // Sends waiting records, oldest first, one at a time through send, which
    // returns whether the server took it; each is removed only after that.
    // Stops at the first record not taken, after limit records, or when stop
    // returns true before the next one. Returns the number taken.
    size_t drain(const std::function<bool(const OutboxRecord&)>& send, size_t limit,
                 const std::function<bool()>& stop);

    // Copies of the waiting records, oldest first (for checks).
    std::deque<OutboxRecord> records() const;

private:
    struct Entry {
        uint64_t id;
        off_t offset;  // of the line in the file
        size_t length; // of the line, line feed included
        int kind;
        std::string data;
    };

    size_t loadLocked();
    bool ensureOpen();
    void markSent(const Entry& e);
    void dropOldest(size_t count);
    void compact();
    bool rewrite();
    bool front(uint64_t& id, OutboxRecord& out) const;
    void remove(uint64_t id);

    const std::string path_;
    const size_t max_;
    mutable std::mutex mu_;
    std::deque<Entry> pending_;
    int fd_ = -1;
    off_t size_ = 0;       // length of the file
    off_t sentBytes_ = 0;  // bytes of lines that no longer wait
    uint64_t nextId_ = 1;
    bool loaded_ = false;
    bool disabled_ = false;  // the file could not be read: it is left alone
};

// ---- the controller's outbox

// Opens the outbox file "outbox" in the working directory with [OUTBOX] max,
// prints how many records wait (when any) and starts the thread that sends
// them whenever a request to the management server succeeds. Called once at
// start-up on the main thread, before any report is sent.
void outboxStart();

// Stops the sending thread and waits for it (at most the request under way).
// Called by the shutdown before the "End" log entry, so that no replay runs
// beside it and a failed entry is kept behind whatever still waits.
void outboxStop();

// The transport's verdict on one finished transfer of data to kind's endpoint.
// A history record that was not delivered is kept; a delivered request of any
// kind wakes the sending thread when records wait.
void outboxAfterTransfer(const char* data, int kind, CURLcode res, long status);

// The outbox in use, or null before outboxStart (unit tests install their own).
Outbox* outboxInUse();
void outboxUse(Outbox* box);
