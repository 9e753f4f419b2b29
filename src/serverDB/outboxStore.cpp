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
#include "serverDB/endpoints.h"

namespace {

// Rewrite the file once the lines that no longer wait are at least this many
// bytes and more than half of it.
constexpr off_t kRewriteBytes = 64 * 1024;

// The file is read and written in pieces of this size.
constexpr size_t kReadChunk = 64 * 1024;

// The longest line a record makes, line feed aside: the mark, kind and CRC,
// and a form text of at most 511 bytes, each of which may take 4 as an escape.
// A longer line is damaged and is skipped without being held in memory.
constexpr size_t kLongestLine = 12 + 4 * 511;

void escapeInto(std::string& out, const char* data) {
    static const char hex[] = "0123456789abcdef";
    for (const char* p = data; *p; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 0x0F];
        } else {
            out += static_cast<char>(c);
        }
    }
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The inverse of escapeInto; false on a broken escape.
bool unescape(const char* p, const char* end, std::string& out) {
    out.clear();
    while (p < end) {
        if (*p != '\\') {
            out += *p++;
            continue;
        }
        if (end - p < 2) return false;
        const char e = p[1];
        if (e == '\\') {
            out += '\\';
            p += 2;
        } else if (e == 'n') {
            out += '\n';
            p += 2;
        } else if (e == 'r') {
            out += '\r';
            p += 2;
        } else if (e == 'x' && end - p >= 4 && hexValue(p[2]) >= 0 && hexValue(p[3]) >= 0) {
            const int v = hexValue(p[2]) * 16 + hexValue(p[3]);
            if (v == 0) return false;  // a record is a text: it holds no NUL
            out += static_cast<char>(v);
            p += 4;
        } else {
            return false;
        }
    }
    return true;
}

uint32_t crcExtend(uint32_t crc, const char* bytes, size_t n);

// Parses one line (without its line feed) that is marked as waiting.
bool parseLine(const std::string& line, int& kind, std::string& data) {
    // "+K CCCCCCCC " is 12 characters.
    if (line.size() < 12 || line[0] != '+' || line[2] != ' ' || line[11] != ' ') return false;
    if (line[1] < '0' || line[1] > '9') return false;
    kind = line[1] - '0';
    if (!outboxKeepsKind(kind)) return false;
    uint32_t crc = 0;
    for (int i = 3; i < 11; ++i) {
        const int v = hexValue(line[i]);
        if (v < 0) return false;
        crc = crc << 4 | static_cast<uint32_t>(v);
    }
    const char head[2] = {line[1], ' '};
    const uint32_t sum = crcExtend(crcExtend(0xFFFFFFFFu, head, 2), line.data() + 12, line.size() - 12) ^ 0xFFFFFFFFu;
    if (sum != crc) return false;
    return unescape(line.data() + 12, line.data() + line.size(), data);
}

bool writeAll(int fd, const char* bytes, size_t n, off_t at) {
    while (n > 0) {
        const ssize_t w = pwrite(fd, bytes, n, at);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes += w;
        n -= static_cast<size_t>(w);
        at += w;
    }
    return true;
}

// Flushes the directory that holds path, so that a new or renamed entry
// survives a power loss.
// What stands at a name, for the lines that say why it is left alone.
const char* fileKind(const struct stat& st) {
    if (S_ISLNK(st.st_mode)) return "a symbolic link";
    if (S_ISDIR(st.st_mode)) return "a directory";
    if (S_ISFIFO(st.st_mode)) return "a FIFO";
    if (S_ISCHR(st.st_mode)) return "a character device";
    if (S_ISBLK(st.st_mode)) return "a block device";
    if (S_ISSOCK(st.st_mode)) return "a socket";
    if (S_ISREG(st.st_mode)) return "a regular file";
    return "not a regular file";
}

struct OwnFile {
    int fd = -1;
    int error = 0;                  // errno of a failed look or open
    const char* notOurs = nullptr;  // what stands there instead of a file of our own
};

// Opens path for reading and writing when it is a regular file with no other
// name. A symbolic link is never followed, a FIFO never waited on and a
// device never opened; what stands there instead is named in notOurs.
OwnFile openOwnFile(const std::string& path) {
    OwnFile out;
    struct stat seen {};
    if (lstat(path.c_str(), &seen) != 0) {
        out.error = errno;
        return out;
    }
    if (!S_ISREG(seen.st_mode)) {
        out.notOurs = fileKind(seen);
        return out;
    }
    // Truncating or rewriting a file with another name would change that file too.
    if (seen.st_nlink != 1) {
        out.notOurs = "a file with other names (hard links)";
        return out;
    }
    // Something put there since the look above is neither followed nor waited on.
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        out.error = errno;
        if (errno == ELOOP) out.notOurs = "a symbolic link";
        return out;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_dev != seen.st_dev ||
        st.st_ino != seen.st_ino) {
        out.notOurs = "a file that was replaced while it was opened";
        close(fd);
        return out;
    }
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    out.fd = fd;
    return out;
}

// The endpoint page of a record's kind, for console lines.
const char* pageOf(int kind) { return kind >= 0 && kind < 10 ? aspFile[kind] : "?"; }

void syncDirectoryOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    const int d = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d < 0) return;
    fsync(d);
    close(d);
}

}  // namespace

const char* outboxPlural(size_t n) { return n == 1 ? "" : "s"; }

bool outboxKeepsKind(int kind) { return kind == 5 || kind == 7; }

bool outboxDelivered(CURLcode res, long status) {
    (void)res;  // a reply cut short after its status line still reached the server
    return status > 0 && status < 500;
}

namespace {

uint32_t crcExtend(uint32_t crc, const char* bytes, size_t n) {
    static const auto table = [] {
        struct T { uint32_t v[256]; } t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t.v[i] = c;
        }
        return t;
    }();
    for (size_t i = 0; i < n; ++i)
        crc = table.v[(crc ^ static_cast<unsigned char>(bytes[i])) & 0xFF] ^ (crc >> 8);
    return crc;
}

}  // namespace

uint32_t outboxCrc32(const char* bytes, size_t n) { return crcExtend(0xFFFFFFFFu, bytes, n) ^ 0xFFFFFFFFu; }

std::string outboxLine(int kind, const std::string& data) {
    std::string covered;
    covered += static_cast<char>('0' + kind);
    covered += ' ';
    escapeInto(covered, data.c_str());
    char crc[9];
    std::snprintf(crc, sizeof crc, "%08x", outboxCrc32(covered.data(), covered.size()));
    std::string line = "+";
    line += covered[0];
    line += ' ';
    line += crc;
    line.append(covered, 1, std::string::npos);
    line += '\n';
    return line;
}

// ---------------------------------------------------------------- Outbox

std::chrono::seconds outboxBackoff(int refusals) {
    constexpr long kFirst = 60, kLast = 3600;
    long s = kFirst;
    for (int i = 1; i < refusals && s < kLast; ++i) s *= 2;
    return std::chrono::seconds(s < kLast ? s : kLast);
}

Outbox::Outbox(std::string path, int max, OutboxClock now)
    : path_(std::move(path)), max_(max > 0 ? static_cast<size_t>(max) : 0), now_(now) {}

Outbox::~Outbox() {
    if (fd_ >= 0) close(fd_);
}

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
    fd_ = own.fd;

    size_t dropped = 0;
    off_t droppedEnd = 0;
    if (!readStream(dropped, droppedEnd)) {
        // Unread records must not be repaired or compacted away: the file
        // stays as it is for the next start, and nothing is kept now.
        std::perror(("outbox: " + path_).c_str());
        close(fd_);
        fd_ = -1;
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
            if (fdatasync(fd_) != 0) std::perror("outbox: fsync");
        }
    }
    compact();
    return pending_.size();
}

// Reads the file from its start in pieces, keeping the newest max records
// waiting; counts the older ones dropped (droppedEnd: the end of the last of
// them). Cuts a torn last line off. False on a read error.
bool Outbox::readStream(size_t& dropped, off_t& droppedEnd) {
    posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
    std::vector<char> chunk(kReadChunk);
    std::string line;
    bool overlong = false;  // the line under way is too long to be a record
    off_t lineStart = 0;
    off_t at = 0;
    size_t damaged = 0;
    for (;;) {
        const ssize_t r = pread(fd_, chunk.data(), chunk.size(), at);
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
        if (ftruncate(fd_, lineStart) != 0 || fdatasync(fd_) != 0) std::perror("outbox: truncate");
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
        const ssize_t r = pread(fd_, chunk.data(), want, at);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            std::perror("outbox: mark");
            return;
        }
        for (ssize_t i = 0; i < r; ++i) {
            if (lineBegins && chunk[i] == '+' && !writeAll(fd_, "-", 1, at + i)) std::perror("outbox: mark");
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
    if (fd_ >= 0) return true;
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
    fd_ = fd;
    struct stat st {};
    size_ = fstat(fd_, &st) == 0 ? st.st_size : 0;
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
    if (!writeAll(fd_, line.data(), line.size(), size_)) {
        std::perror("outbox: write");
        // Leave no torn line behind for the next record to join.
        if (ftruncate(fd_, size_) != 0) std::perror("outbox: truncate");
        return false;
    }
    if (fdatasync(fd_) != 0) std::perror("outbox: fsync");
    pending_.push_back(Entry{nextId_++, size_, line.size(), kind, data});
    size_ += static_cast<off_t>(line.size());
    compact();
    return true;
}

void Outbox::markSent(const Entry& e) {
    sentBytes_ += static_cast<off_t>(e.length);
    if (fd_ < 0) return;
    // One byte in place: the write is whole or not at all.
    if (!writeAll(fd_, "-", 1, e.offset)) std::perror("outbox: mark");
}

void Outbox::dropOldest(size_t count) {
    if (count == 0) return;
    if (count > pending_.size()) count = pending_.size();
    for (size_t i = 0; i < count; ++i) {
        markSent(pending_.front());
        pending_.pop_front();
    }
    if (fd_ >= 0 && fdatasync(fd_) != 0) std::perror("outbox: fsync");
    printfAt(LOG_WARNING, "outbox: full, dropped the %zu oldest record%s\n", count, outboxPlural(count));
}

void Outbox::compact() {
    if (fd_ < 0) return;
    if (pending_.empty()) {
        if (size_ == 0) return;
        if (ftruncate(fd_, 0) != 0 || fdatasync(fd_) != 0) {
            std::perror("outbox: truncate");
            return;
        }
        size_ = 0;
        sentBytes_ = 0;
        return;
    }
    if (sentBytes_ >= kRewriteBytes && sentBytes_ * 2 > size_) rewrite();
}

// Makes the temporary file of a rewrite: always a new regular file, never
// one found in its place (a leftover of a cut rewrite, or a link that would
// send the records elsewhere, is removed first; a name removed never touches
// what it named). -1 when none can be made.
int Outbox::makeTemporary(const std::string& tmp) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        const int fd = open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0 || errno != EEXIST || attempt > 0) {
            if (fd < 0) std::perror(("outbox: " + tmp).c_str());
            return fd;
        }
        struct stat st {};
        if (lstat(tmp.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            if (!tmpBlocked_)
                std::fprintf(stderr, "outbox: %s is a directory; it is left alone and the outbox is not compacted\n",
                             tmp.c_str());
            tmpBlocked_ = true;
            return -1;
        }
        if (!S_ISREG(st.st_mode))
            std::fprintf(stderr, "outbox: removed %s, %s in the way of the outbox's temporary file\n", tmp.c_str(),
                         fileKind(st));
        if (unlink(tmp.c_str()) != 0 && errno != ENOENT) {
            std::perror(("outbox: " + tmp).c_str());
            return -1;
        }
    }
    return -1;
}

bool Outbox::rewrite() {
    const std::string tmp = path_ + ".tmp";
    const int fd = makeTemporary(tmp);
    if (fd < 0) return false;
    // Written in pieces, so that the rewrite holds no second copy of the outbox.
    std::vector<std::pair<off_t, size_t>> places;
    places.reserve(pending_.size());
    std::string piece;
    off_t written = 0;
    bool ok = true;
    for (size_t i = 0; i < pending_.size() && ok; ++i) {
        const std::string line = outboxLine(pending_[i].kind, pending_[i].data);
        places.emplace_back(written + static_cast<off_t>(piece.size()), line.size());
        piece += line;
        if (piece.size() >= kReadChunk || i + 1 == pending_.size()) {
            ok = writeAll(fd, piece.data(), piece.size(), written);
            written += static_cast<off_t>(piece.size());
            piece.clear();
        }
    }
    if (!ok || fdatasync(fd) != 0) {
        std::perror(("outbox: " + tmp).c_str());
        close(fd);
        unlink(tmp.c_str());
        return false;
    }
    // The rename puts a regular file of our own at the outbox's name, whatever stands there now.
    if (rename(tmp.c_str(), path_.c_str()) != 0) {
        std::perror(("outbox: " + path_).c_str());
        close(fd);
        unlink(tmp.c_str());
        return false;
    }
    syncDirectoryOf(path_);
    close(fd_);
    fd_ = fd;
    for (size_t i = 0; i < pending_.size(); ++i) {
        pending_[i].offset = places[i].first;
        pending_[i].length = places[i].second;
    }
    size_ = written;
    sentBytes_ = 0;
    return true;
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
        return wait;
    }
    return std::chrono::seconds(0);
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
