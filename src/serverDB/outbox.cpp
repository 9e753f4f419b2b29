// The outbox of history records (log entries and call records) that did not
// reach the management server, and the thread that sends them once it answers.
#include "serverDB/outbox.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>

#include "function/console.h"
#include "serverDB/transport.h"
#include "vexlon/config.h"
#include "vexlon/controller.h"
#include "vexlon/status.h"

namespace {

// Rewrite the file once the lines that no longer wait are at least this many
// bytes and more than half of it.
constexpr off_t kRewriteBytes = 64 * 1024;

const char* plural(size_t n) { return n == 1 ? "" : "s"; }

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
    std::string covered;
    covered += line[1];
    covered += ' ';
    covered.append(line, 12, std::string::npos);
    if (outboxCrc32(covered.data(), covered.size()) != crc) return false;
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
void syncDirectoryOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    const int d = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d < 0) return;
    fsync(d);
    close(d);
}

}  // namespace

bool outboxKeepsKind(int kind) { return kind == 5 || kind == 7; }

bool outboxDelivered(CURLcode res, long status) {
    (void)res;  // a reply cut short after its status line still reached the server
    return status > 0 && status < 500;
}

uint32_t outboxCrc32(const char* bytes, size_t n) {
    static const auto table = [] {
        struct T { uint32_t v[256]; } t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t.v[i] = c;
        }
        return t;
    }();
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i)
        crc = table.v[(crc ^ static_cast<unsigned char>(bytes[i])) & 0xFF] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
}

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

Outbox::Outbox(std::string path, int max)
    : path_(std::move(path)), max_(max > 0 ? static_cast<size_t>(max) : 0) {}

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
    const int fd = open(path_.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOENT) std::perror(("outbox: " + path_).c_str());
        return 0;
    }
    fd_ = fd;

    std::string text;
    char chunk[65536];
    for (off_t at = 0;;) {
        const ssize_t r = pread(fd_, chunk, sizeof chunk, at);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            // Unread records must not be repaired or compacted away: the
            // file stays as it is for the next start, and nothing is kept now.
            std::perror(("outbox: " + path_).c_str());
            close(fd_);
            fd_ = -1;
            disabled_ = true;
            return 0;
        }
        if (r == 0) break;
        text.append(chunk, static_cast<size_t>(r));
        at += r;
    }

    // A last line without its line feed was cut while it was written.
    const size_t lastFeed = text.rfind('\n');
    const size_t whole = lastFeed == std::string::npos ? 0 : lastFeed + 1;
    if (whole < text.size()) {
        printfAt(LOG_WARNING, "outbox: ignored a torn last record (%zu bytes)\n", text.size() - whole);
        if (ftruncate(fd_, static_cast<off_t>(whole)) != 0 || fdatasync(fd_) != 0)
            std::perror("outbox: truncate");
        text.resize(whole);
    }
    size_ = static_cast<off_t>(whole);

    size_t damaged = 0;
    for (size_t pos = 0; pos < whole;) {
        const size_t feed = text.find('\n', pos);
        const size_t length = feed - pos + 1;
        const std::string line = text.substr(pos, feed - pos);
        int kind = 0;
        std::string data;
        if (!line.empty() && line[0] == '-') {
            sentBytes_ += static_cast<off_t>(length);
        } else if (parseLine(line, kind, data)) {
            pending_.push_back(Entry{nextId_++, static_cast<off_t>(pos), length, kind, std::move(data)});
        } else {
            ++damaged;
            sentBytes_ += static_cast<off_t>(length);
        }
        pos = feed + 1;
    }
    if (damaged) printfAt(LOG_WARNING, "outbox: ignored %zu damaged record%s\n", damaged, plural(damaged));
    if (pending_.size() > max_) dropOldest(pending_.size() - max_);
    compact();
    return pending_.size();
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
    int fd = open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    const bool created = fd >= 0;
    if (!created && errno == EEXIST) fd = open(path_.c_str(), O_RDWR | O_CLOEXEC);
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
    printfAt(LOG_WARNING, "outbox: full, dropped the %zu oldest record%s\n", count, plural(count));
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

bool Outbox::rewrite() {
    const std::string tmp = path_ + ".tmp";
    const int fd = open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        std::perror(("outbox: " + tmp).c_str());
        return false;
    }
    std::string all;
    std::deque<std::pair<off_t, size_t>> places;
    for (const Entry& e : pending_) {
        const std::string line = outboxLine(e.kind, e.data);
        places.emplace_back(static_cast<off_t>(all.size()), line.size());
        all += line;
    }
    if (!writeAll(fd, all.data(), all.size(), 0) || fdatasync(fd) != 0) {
        std::perror(("outbox: " + tmp).c_str());
        close(fd);
        unlink(tmp.c_str());
        return false;
    }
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
    size_ = static_cast<off_t>(all.size());
    sentBytes_ = 0;
    return true;
}

bool Outbox::front(uint64_t& id, OutboxRecord& out) const {
    std::lock_guard<std::mutex> lock(mu_);
    if (pending_.empty()) return false;
    id = pending_.front().id;
    out.kind = pending_.front().kind;
    out.data = pending_.front().data;
    return true;
}

void Outbox::remove(uint64_t id) {
    std::lock_guard<std::mutex> lock(mu_);
    // The record may have made room for newer ones while it was being sent.
    if (pending_.empty() || pending_.front().id != id) return;
    markSent(pending_.front());
    pending_.pop_front();
    compact();
}

size_t Outbox::drain(const std::function<bool(const OutboxRecord&)>& send, size_t limit,
                     const std::function<bool()>& stop) {
    size_t taken = 0;
    while (taken < limit && !(stop && stop())) {
        uint64_t id = 0;
        OutboxRecord record;
        if (!front(id, record)) break;
        if (!send(record)) break;
        remove(id);
        ++taken;
    }
    return taken;
}

// ------------------------------------------------- the controller's outbox

namespace {

std::atomic<Outbox*> gOutbox{nullptr};

// Set while the sending thread replays a record: the transport's verdict goes
// there instead of keeping the record a second time.
thread_local bool* tlReplayDelivered = nullptr;

std::mutex gWakeMu;
std::condition_variable gWakeCv;
bool gWake = false;
std::atomic<bool> gQuit{false};
pthread_t gSender;
bool gSenderRunning = false;  // main thread only

void wakeSender() {
    {
        std::lock_guard<std::mutex> lock(gWakeMu);
        gWake = true;
    }
    gWakeCv.notify_one();
}

bool replay(const OutboxRecord& r) {
    bool delivered = false;
    tlReplayDelivered = &delivered;
    getServerData(r.data.c_str(), r.kind);
    tlReplayDelivered = nullptr;
    return delivered;
}

bool stopping() { return gQuit.load() || stop_flag.load() != 0; }

void* sendLoop(void* arg) {
    Outbox* box = static_cast<Outbox*>(arg);
    while (!stopping()) {
        {
            std::unique_lock<std::mutex> lock(gWakeMu);
            // stop_flag is set from a signal handler, which cannot notify:
            // the wait looks at it a few times a second.
            gWakeCv.wait_for(lock, std::chrono::milliseconds(250),
                             [] { return gWake || gQuit.load(); });
            if (!gWake) continue;
            gWake = false;
        }
        const size_t sent = box->drain(replay, static_cast<size_t>(-1), stopping);
        if (sent) {
            const size_t left = box->size();
            std::printf("outbox: sent %zu record%s, %zu waiting\n", sent, plural(sent), left);
            statusOutbox(left);
        }
    }
    return nullptr;
}

}  // namespace

Outbox* outboxInUse() { return gOutbox.load(); }
void outboxUse(Outbox* box) { gOutbox.store(box); }

void outboxStart() {
    // Lives to the end of the process: door threads may report until then.
    static Outbox* box = new Outbox("outbox", config.outboxMax);
    const size_t waiting = box->load();
    if (waiting) std::printf("outbox: %zu record%s waiting\n", waiting, plural(waiting));
    statusOutbox(waiting);
    outboxUse(box);
    gQuit.store(false);
    const int rc = pthread_create(&gSender, nullptr, sendLoop, box);
    if (rc != 0) {
        errno = rc;
        perrorAt(LOG_ERR, "outbox: pthread_create");  // records wait for the next start
        return;
    }
    gSenderRunning = true;
}

void outboxStop() {
    gQuit.store(true);
    gWakeCv.notify_all();
    if (gSenderRunning) {
        pthread_join(gSender, nullptr);
        gSenderRunning = false;
    }
}

void outboxAfterTransfer(const char* data, int kind, CURLcode res, long status) {
    const bool delivered = outboxDelivered(res, status);
    if (tlReplayDelivered) {
        *tlReplayDelivered = delivered;
        return;
    }
    Outbox* box = gOutbox.load();
    if (!box) return;
    if (delivered) {
        if (box->size() > 0) wakeSender();
        return;
    }
    if (!outboxKeepsKind(kind) || !data) return;
    if (box->add(kind, data)) printfAt(LOG_WARNING, "outbox: kept %s (%zu waiting)\n", aspFile[kind], box->size());
    statusOutbox(box->size());
}
