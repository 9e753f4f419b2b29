#include "serverDB/outboxStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "function/console.h"

using namespace outboxfile;

// ---------------------------------------------------------------- Outbox

std::chrono::seconds outboxBackoff(int refusals) {
    constexpr long kFirst = 60, kLast = 3600;
    long s = kFirst;
    for (int i = 1; i < refusals && s < kLast; ++i) s *= 2;
    return std::chrono::seconds(s < kLast ? s : kLast);
}

Outbox::Outbox(std::string path, int max, OutboxClock now)
    : path_(std::move(path)), max_(max > 0 ? static_cast<size_t>(max) : 0), now_(now) {}

Outbox::~Outbox() = default;

size_t Outbox::load() {
    std::lock_guard<std::mutex> lock(mu_);
    return loadLocked();
}

size_t Outbox::loadLocked() {
    if (loaded_) return pending_.size();
    loaded_ = true;
    const OwnFile own = openOwnFile(path_);
    if (own.fd < 0) {
        if (own.notOurs) {
            // Not ours to read, truncate or replace: it stays as it is, and
            // this run keeps nothing rather than write beside it.
            std::fprintf(stderr, "outbox: %s is %s; it is left alone and no record is kept in this run\n",
                         path_.c_str(), own.notOurs);
            disabled_ = true;
        } else if (own.error != ENOENT) {
            errno = own.error;
            std::perror(("outbox: " + path_).c_str());
        }
        return 0;
    }
    fd_.reset(own.fd);

    size_t dropped = 0;
    off_t droppedEnd = 0;
    if (!readStream(dropped, droppedEnd)) {
        // Unread records must not be repaired or compacted away: the file
        // stays as it is for the next start, and nothing is kept now.
        std::perror(("outbox: " + path_).c_str());
        fd_.reset();
        pending_.clear();
        sentBytes_ = 0;
        disabled_ = true;
        return 0;
    }
    if (dropped) {
        std::printf("outbox: full, dropped the %zu oldest record%s\n", dropped, outboxPlural(dropped));
        // The file is written again with only the records kept; where that
        // cannot be done, the dropped lines are marked in place.
        if (!rewrite()) {
            markWaitingBefore(droppedEnd);
            if (fdatasync(fd_.get()) != 0) std::perror("outbox: fsync");
        }
    }
    compact();
    return pending_.size();
}

// Reads the file from its start in pieces, keeping the newest max records
// waiting; counts the older ones dropped (droppedEnd: the end of the last of
// them). Cuts a torn last line off. False on a read error.
bool Outbox::readStream(size_t& dropped, off_t& droppedEnd) {
    posix_fadvise(fd_.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    std::vector<char> chunk(kReadChunk);
    std::string line;
    bool overlong = false;  // the line under way is too long to be a record
    off_t lineStart = 0;
    off_t at = 0;
    size_t damaged = 0;
    for (;;) {
        const ssize_t r = pread(fd_.get(), chunk.data(), chunk.size(), at);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return false;
        if (r == 0) break;
        const char* p = chunk.data();
        const char* const end = p + r;
        while (p < end) {
            const char* feed = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
            const char* stop = feed ? feed : end;
            if (!overlong) {
                if (line.size() + static_cast<size_t>(stop - p) > kLongestLine) {
                    overlong = true;
                    line.clear();
                    line.shrink_to_fit();
                } else {
                    line.append(p, static_cast<size_t>(stop - p));
                }
            }
            if (!feed) break;
            const off_t lineEnd = at + (feed - chunk.data()) + 1;
            const size_t length = static_cast<size_t>(lineEnd - lineStart);
            int kind = 0;
            std::string data;
            if (!overlong && !line.empty() && line[0] == '-') {
                sentBytes_ += static_cast<off_t>(length);
            } else if (!overlong && parseLine(line, kind, data)) {
                pending_.push_back(Entry{nextId_++, lineStart, length, kind, std::move(data)});
                if (pending_.size() > max_) {
                    const Entry& old = pending_.front();
                    sentBytes_ += static_cast<off_t>(old.length);
                    droppedEnd = old.offset + static_cast<off_t>(old.length);
                    pending_.pop_front();
                    ++dropped;
                }
            } else {
                ++damaged;
                sentBytes_ += static_cast<off_t>(length);
            }
            line.clear();
            overlong = false;
            lineStart = lineEnd;
            p = feed + 1;
        }
        at += r;
    }
    // A last line without its line feed was cut while it was written.
    if (lineStart < at) {
        std::printf("outbox: ignored a torn last record (%lld bytes)\n", static_cast<long long>(at - lineStart));
        if (ftruncate(fd_.get(), lineStart) != 0 || fdatasync(fd_.get()) != 0)
            std::perror("outbox: truncate");
    }
    size_ = lineStart;
    if (damaged) std::printf("outbox: ignored %zu damaged record%s\n", damaged, outboxPlural(damaged));
    return true;
}

// Marks every line before end that still waits as sent, reading the file again.
void Outbox::markWaitingBefore(off_t end) {
    std::vector<char> chunk(kReadChunk);
    bool lineBegins = true;
    for (off_t at = 0; at < end;) {
        const size_t want = static_cast<size_t>(std::min<off_t>(end - at, static_cast<off_t>(chunk.size())));
        const ssize_t r = pread(fd_.get(), chunk.data(), want, at);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            std::perror("outbox: mark");
            return;
        }
        for (ssize_t i = 0; i < r; ++i) {
            if (lineBegins && chunk[i] == '+' && !writeAll(fd_.get(), "-", 1, at + i)) std::perror("outbox: mark");
            lineBegins = chunk[i] == '\n';
        }
        at += r;
    }
}

size_t Outbox::size() const {
    std::lock_guard<std::mutex> lock(mu_);
    return pending_.size();
}

std::deque<OutboxRecord> Outbox::records() const {
    std::lock_guard<std::mutex> lock(mu_);
    std::deque<OutboxRecord> out;
    for (const Entry& e : pending_) out.push_back(OutboxRecord{e.kind, e.data});
    return out;
}

bool Outbox::ensureOpen() {
    if (fd_) return true;
    int fd = open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    const bool created = fd >= 0;
    if (!created && errno == EEXIST) {
        // The name appeared since load(): used only when it is a file of our own.
        const OwnFile own = openOwnFile(path_);
        if (own.notOurs) {
            std::fprintf(stderr, "outbox: %s is %s; it is left alone and no record is kept in this run\n",
                         path_.c_str(), own.notOurs);
            disabled_ = true;
            return false;
        }
        fd = own.fd;
        errno = own.error;
    }
    if (fd < 0) {
        std::perror(("outbox: " + path_).c_str());
        return false;
    }
    fd_.reset(fd);
    struct stat st {};
    size_ = fstat(fd_.get(), &st) == 0 ? st.st_size : 0;
    // Lines of a file that appeared since load() are not ours to read: they
    // count as given up, so the next compaction drops them.
    sentBytes_ = size_;
    if (created) syncDirectoryOf(path_);
    return true;
}

bool Outbox::add(int kind, const char* data) {
    if (max_ == 0 || !data) return false;
    std::lock_guard<std::mutex> lock(mu_);
    // A file left by an earlier run is read first, so its records keep their place.
    loadLocked();
    if (disabled_) return false;
    if (!ensureOpen()) return false;
    if (pending_.size() >= max_) dropOldest(pending_.size() - max_ + 1);
    const std::string line = outboxLine(kind, data);
    if (!writeAll(fd_.get(), line.data(), line.size(), size_)) {
        std::perror("outbox: write");
        // Leave no torn line behind for the next record to join.
        if (ftruncate(fd_.get(), size_) != 0) std::perror("outbox: truncate");
        return false;
    }
    if (fdatasync(fd_.get()) != 0) std::perror("outbox: fsync");
    pending_.push_back(Entry{nextId_++, size_, line.size(), kind, data});
    size_ += static_cast<off_t>(line.size());
    compact();
    return true;
}

void Outbox::markSent(const Entry& e) {
    sentBytes_ += static_cast<off_t>(e.length);
    if (!fd_) return;
    // One byte in place: the write is whole or not at all.
    if (!writeAll(fd_.get(), "-", 1, e.offset)) std::perror("outbox: mark");
}

void Outbox::dropOldest(size_t count) {
    if (count == 0) return;
    if (count > pending_.size()) count = pending_.size();
    for (size_t i = 0; i < count; ++i) {
        markSent(pending_.front());
        pending_.pop_front();
    }
    if (fd_ && fdatasync(fd_.get()) != 0) std::perror("outbox: fsync");
    printfAt(LOG_WARNING, "outbox: full, dropped the %zu oldest record%s\n", count, outboxPlural(count));
}

bool Outbox::nextDue(uint64_t after, uint64_t& id, OutboxRecord& out) const {
    std::lock_guard<std::mutex> lock(mu_);
    const auto now = now_();
    // Ids grow with the order of the records.
    for (const Entry& e : pending_) {
        if (e.id <= after || e.due > now) continue;
        id = e.id;
        out.kind = e.kind;
        out.data = e.data;
        return true;
    }
    return false;
}

bool Outbox::hasDue() const {
    std::lock_guard<std::mutex> lock(mu_);
    const auto now = now_();
    for (const Entry& e : pending_)
        if (e.due <= now) return true;
    return false;
}

void Outbox::remove(uint64_t id) {
    std::lock_guard<std::mutex> lock(mu_);
    // The record may have made room for newer ones while it was being sent.
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
        if (it->id != id) continue;
        markSent(*it);
        pending_.erase(it);
        compact();
        return;
    }
}

std::chrono::seconds Outbox::refuse(uint64_t id) {
    std::lock_guard<std::mutex> lock(mu_);
    for (Entry& e : pending_) {
        if (e.id != id) continue;
        const auto wait = outboxBackoff(++e.refusals);
        e.due = now_() + wait;
        // Its own failure is counted already: one before it makes a spell.
        e.inSpell = failsInRow_ >= 2;
        e.unsettled = !e.inSpell;
        return wait;
    }
    return std::chrono::seconds(0);
}

bool Outbox::noteOutcome(bool delivered) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!delivered) {
        if (++failsInRow_ >= 2)
            for (Entry& e : pending_)
                if (e.unsettled) {
                    e.unsettled = false;
                    e.inSpell = true;
                }
        return false;
    }
    failsInRow_ = 0;
    bool back = false;
    for (Entry& e : pending_) {
        e.unsettled = false;  // refused while others went through: its back-off stands
        if (!e.inSpell) continue;
        e.inSpell = false;
        e.refusals = 0;
        e.due = {};
        back = true;
    }
    return back;
}

OutboxPass Outbox::drain(const std::function<bool(const OutboxRecord&)>& send, size_t limit,
                         const std::function<bool()>& stop) {
    OutboxPass pass;
    uint64_t after = 0;
    int inRow = 0;
    while (pass.taken + pass.refused < limit && !(stop && stop())) {
        uint64_t id = 0;
        OutboxRecord record;
        if (!nextDue(after, id, record)) break;
        after = id;
        if (send(record)) {
            remove(id);
            ++pass.taken;
            inRow = 0;
            continue;
        }
        // A replay cut short by a stop says nothing of the record.
        if (stop && stop()) break;
        const auto wait = refuse(id);
        ++pass.refused;
        std::printf("outbox: %s not taken, next try in %lld s\n", pageOf(record.kind),
                    static_cast<long long>(wait.count()));
        if (++inRow >= 2) {
            pass.failing = true;
            break;
        }
    }
    return pass;
}
