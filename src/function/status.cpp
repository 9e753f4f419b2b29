#include "function/status.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "function/console.h"
#include "function/handles.h"
#include "function/peerText.h"
#include "function/sdnotify.h"
#include "function/threads.h"

namespace {

constexpr auto kRefresh = std::chrono::seconds(30);
// The service manager shows the line in one row: a long error is cut.
constexpr size_t kLineErrorChars = 60;

struct StatusHub {
    std::mutex m;
    std::condition_variable cv;
    StatusState state;
    bool dirty = false;
    bool quit = false;
    bool running = false;  // the writing thread
    pthread_t writer{};
    unique_fd dirFd;
    std::string dir;
    // Only the writing thread (or statusStart before it) uses these.
    std::string lastSent;
    bool failureShown = false;
};

// Never destroyed: a door thread may still set the state at exit.
StatusHub& hub() {
    static StatusHub* h = new StatusHub;
    return *h;
}

// Runs f under the lock and compares the whole record before and after, so storing an equal value
// causes no write. f must not call a setter or statusNow: the mutex is not recursive.
template <class Change>
void change(Change f) {
    StatusHub& h = hub();
    std::lock_guard<std::mutex> lock(h.m);
    StatusState before = h.state;
    f(h.state);
    if (before == h.state) return;
    h.dirty = true;
    h.cv.notify_one();
}

// A new day starts the call count again.
void rollDay(StatusState& s, time_t now) {
    const int today = localDay(now);
    // callsDay starts at 0, which matches no date, so the first call sets it. The caller holds the
    // lock when s is the shared record.
    if (s.callsDay != today) {
        s.callsDay = today;
        s.callsToday = 0;
    }
}

void writeOut(StatusHub& h, const StatusState& s, bool notify) {
    const time_t now = time(nullptr);
    const int err = writeFileWhole(h.dirFd.get(), kStatusFileName, statusJson(s, now, static_cast<long>(getpid())));
    if (err != 0 && !h.failureShown) {
        h.failureShown = true;
        fprintfAt(stderr, LOG_WARNING, "status file %s/%s cannot be written: %s\n", h.dir.c_str(), kStatusFileName,
                  std::strerror(err));
    } else if (err == 0) {
        h.failureShown = false;
    }
    if (!notify) return;
    const std::string line = statusLine(s);
    if (line == h.lastSent) return;
    h.lastSent = line;
    sdNotifyStatus(("STATUS=" + line).c_str());
}

void* writeLoop(void*) {
    StatusHub& h = hub();
    std::unique_lock<std::mutex> lock(h.m);
    for (;;) {
        // The predicate is tested before waiting, so a change flagged during the previous write is
        // handled at once. A time-out falls through and writes as well.
        h.cv.wait_for(lock, kRefresh, [&] { return h.dirty || h.quit; });
        // Done here too, so that the count drops to 0 after midnight even when nobody calls.
        rollDay(h.state, time(nullptr));
        const StatusState snapshot = h.state;
        // Read under the same lock as the snapshot. A quit that arrives during the write below is
        // seen on the next pass, which then writes the final state.
        const bool last = h.quit;
        h.dirty = false;
        lock.unlock();
        writeOut(h, snapshot, !last);
        lock.lock();
        if (last) break;
    }
    return nullptr;
}

}  // namespace

// tm_year counts from 1900 and tm_mon from 0: 126, 4 and 29 give 20260000 + 500 + 29 = 20260529.
int localDay(time_t t) {
    tm lt{};
    localtime_r(&t, &lt);
    return (lt.tm_year + 1900) * 10000 + (lt.tm_mon + 1) * 100 + lt.tm_mday;
}

std::string isoTime(time_t t) {
    tm lt{};
    localtime_r(&t, &lt);
    char text[40];
    if (strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S%z", &lt) == 0) return "";
    // "+0900" -> "+09:00", the form that goes with the separators of the rest.
    std::string out(text);
    if (out.size() >= 5) out.insert(out.size() - 2, ":");
    return out;
}

std::string jsonString(const std::string& text) {
    std::string out = "\"";
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7F) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            // Text from a peer may be ill-formed UTF-8, which no JSON reader takes.
            const size_t n = utf8SequenceLength(reinterpret_cast<const unsigned char*>(text.data()) + i,
                                                text.size() - i);
            if (n == 0) {
                out += "\\ufffd";
            } else if (c == 0xC2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
                // C1 controls, escaped like the C0 ones.
                char esc[8];
                std::snprintf(esc, sizeof esc, "\\u%04x", static_cast<unsigned char>(text[i + 1]));
                out += esc;
                ++i;
            } else {
                out.append(text, i, n);
                i += n - 1;
            }
        }
    }
    out += '"';
    return out;
}

std::string statusJson(const StatusState& s, time_t updated, long pid) {
    const auto textOrNull = [](const std::string& t) { return t.empty() ? std::string("null") : jsonString(t); };
    const auto timeOrNull = [](time_t t) { return t == 0 ? std::string("null") : jsonString(isoTime(t)); };
    const char* server = s.server < 0 ? "unknown" : s.server ? "ok" : "failing";
    std::string j = "{\n";
    j += "  \"door\": " + jsonString(s.doorOpen ? "open" : "closed") + ",\n";
    j += "  \"door_reason\": " + jsonString(s.doorReason) + ",\n";
    j += "  \"server\": " + jsonString(server) + ",\n";
    j += "  \"server_last_ok\": " + timeOrNull(s.serverOkAt) + ",\n";
    j += "  \"link\": " + jsonString(s.linkUp ? "up" : "down") + ",\n";
    j += "  \"internet\": " + jsonString(s.internetOk ? "ok" : "down") + ",\n";
    j += "  \"caller_id_port\": " + textOrNull(s.cidPort) + ",\n";
    j += "  \"outbox\": " + std::to_string(s.outbox) + ",\n";
    j += "  \"calls_today\": " + std::to_string(s.callsToday) + ",\n";
    j += "  \"last_error\": " + textOrNull(s.lastError) + ",\n";
    // statusError stamps the time even for an empty text, so the time is shown only beside an
    // error.
    j += "  \"last_error_at\": " + timeOrNull(s.lastError.empty() ? 0 : s.lastErrorAt) + ",\n";
    j += "  \"updated\": " + jsonString(isoTime(updated)) + ",\n";
    j += "  \"pid\": " + std::to_string(pid) + "\n";
    j += "}\n";
    return j;
}

std::string statusLine(const StatusState& s) {
    // A failed start is all there is to say: the rest is the state before it.
    if (!s.startFailed.empty()) {
        std::string line = "start failed: " + s.startFailed;
        for (char& c : line)
            if (static_cast<unsigned char>(c) < 0x20) c = ' ';
        return line;
    }
    std::string line = std::string("door ") + (s.doorOpen ? "open" : "closed");
    if (!s.doorReason.empty()) line += " (" + shownText(s.doorReason) + ")";
    line += std::string(", server ") + (s.server < 0 ? "unknown" : s.server ? "ok" : "failing");
    line += std::string(", link ") + (s.linkUp ? "up" : "down");
    line += std::string(", internet ") + (s.internetOk ? "ok" : "down");
    line += ", caller-ID " + (s.cidPort.empty() ? std::string("none") : shownText(s.cidPort));
    line += ", outbox " + std::to_string(s.outbox);
    line += ", calls today " + std::to_string(s.callsToday);
    if (!s.lastError.empty()) {
        std::string e = s.lastError.substr(0, kLineErrorChars);
        // No half character at the cut; never a line end or other control
        // character raw inside the one line.
        const bool cut = s.lastError.size() > kLineErrorChars;
        if (cut) {
            while (!e.empty() && (static_cast<unsigned char>(e.back()) & 0xC0) == 0x80) e.pop_back();
            if (!e.empty() && static_cast<unsigned char>(e.back()) >= 0xC0) e.pop_back();
        }
        line += ", last error: " + shownText(e) + (cut ? "..." : "");
    }
    return line;
}

int writeFileWhole(int dirFd, const char* name, const std::string& text) {
    if (dirFd < 0) return EBADF;
    const std::string tmp = std::string(".") + name + ".tmp";
    // O_EXCL makes the open fail on anything already there, a link included;
    // a leftover of an earlier run is removed (unlink does not follow a link).
    unique_fd f(openat(dirFd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!f && errno == EEXIST) {
        unlinkat(dirFd, tmp.c_str(), 0);
        f.reset(openat(dirFd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    }
    if (!f) return errno;
    if (!writeWhole(f.get(), text.data(), text.size())) {
        const int err = errno;
        f.reset();
        unlinkat(dirFd, tmp.c_str(), 0);
        return err;
    }
    // The close's own error counts: the file may not be whole on the disk.
    if (close(f.release()) != 0) {
        const int err = errno;
        unlinkat(dirFd, tmp.c_str(), 0);
        return err;
    }
    // rename replaces whatever has the name, a link included, without following it.
    if (renameat(dirFd, tmp.c_str(), dirFd, name) != 0) {
        const int err = errno;
        unlinkat(dirFd, tmp.c_str(), 0);
        return err;
    }
    return 0;
}

void statusDoor(bool open, const std::string& reason) {
    change([&](StatusState& s) {
        s.doorOpen = open;
        s.doorReason = reason;
    });
}

void statusDoorStaysClosed(const std::string& reason) {
    change([&](StatusState& s) {
        if (!s.doorOpen) s.doorReason = reason;
    });
}

// Does not go through change(), whose comparison would see the new serverOkAt and cause a write on
// every successful answer.
void statusServer(bool ok) {
    const time_t now = time(nullptr);
    StatusHub& h = hub();
    std::lock_guard<std::mutex> lock(h.m);
    const int value = ok ? 1 : 0;
    // The time of the last success moves with every answer, but only a change
    // of the verdict is worth a write of its own: the next write shows it.
    if (ok) h.state.serverOkAt = now;
    if (h.state.server == value) return;
    h.state.server = value;
    h.dirty = true;
    h.cv.notify_one();
}

void statusLink(bool up) {
    change([&](StatusState& s) { s.linkUp = up; });
}

void statusInternet(bool ok) {
    change([&](StatusState& s) { s.internetOk = ok; });
}

void statusCidPort(const char* path) {
    change([&](StatusState& s) { s.cidPort = path ? path : ""; });
}

void statusOutbox(size_t waiting) {
    change([&](StatusState& s) { s.outbox = waiting; });
}

void statusCall() {
    const time_t now = time(nullptr);
    change([&](StatusState& s) {
        // Before the increment, so the first call after midnight counts as 1 even if the writing
        // thread has not rolled the day yet.
        rollDay(s, now);
        ++s.callsToday;
    });
}

void statusError(const std::string& text) {
    const time_t now = time(nullptr);
    StatusHub& h = hub();
    std::lock_guard<std::mutex> lock(h.m);
    h.state.lastErrorAt = now;
    // The same fault again (a read that fails on every pass) moves only its
    // time, which the next write shows.
    if (h.state.lastError == text) return;
    h.state.lastError = text;
    h.dirty = true;
    h.cv.notify_one();
}

void statusStartFailed(const std::string& what) {
    fprintfAt(stderr, LOG_ERR, "start failed: %s\n", what.c_str());
    StatusHub& h = hub();
    // The writing thread, if it runs, ends first, so that nothing it writes
    // later hides the cause.
    {
        std::unique_lock<std::mutex> lock(h.m);
        if (h.running) {
            h.quit = true;
            h.running = false;
            lock.unlock();
            h.cv.notify_one();
            pthread_join(h.writer, nullptr);
        }
    }
    StatusState snapshot;
    {
        std::lock_guard<std::mutex> lock(h.m);
        h.state.startFailed = what;
        h.state.lastError = "start failed: " + what;
        h.state.lastErrorAt = time(nullptr);
        if (!h.dirFd) {
            h.dir = statusDirectory();
            h.dirFd.reset(open(h.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        }
        snapshot = h.state;
    }
    if (h.dirFd) {
        writeOut(h, snapshot, true);
    } else {
        sdNotifyStatus(("STATUS=" + statusLine(snapshot)).c_str());
    }
}

StatusState statusNow() {
    StatusHub& h = hub();
    std::lock_guard<std::mutex> lock(h.m);
    return h.state;
}

std::string statusDirectory() {
    const char* runtime = std::getenv("RUNTIME_DIRECTORY");
    // "/run/a:/run/b" gives "/run/a"; without a colon strcspn returns the full length.
    return runtime && *runtime ? std::string(runtime, std::strcspn(runtime, ":")) : ".";
}

void statusStart() {
    StatusHub& h = hub();
    std::string dir = statusDirectory();
    unique_fd dirFd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dirFd) {
        fprintfAt(stderr, LOG_WARNING, "status file %s/%s cannot be written: %s\n", dir.c_str(), kStatusFileName,
                  std::strerror(errno));
        return;
    }
    StatusState first;
    {
        std::lock_guard<std::mutex> lock(h.m);
        if (h.running) return;  // started already: keep that writer
        h.dir = dir;
        h.dirFd = std::move(dirFd);
        rollDay(h.state, time(nullptr));
        h.dirty = false;
        h.quit = false;
        first = h.state;
    }
    writeOut(h, first, true);
    if (startThread(h.writer, writeLoop, nullptr, "status: pthread_create") != 0) return;
    std::lock_guard<std::mutex> lock(h.m);
    h.running = true;
}

void statusStop() {
    StatusHub& h = hub();
    {
        std::lock_guard<std::mutex> lock(h.m);
        if (!h.running) return;
        h.quit = true;
        // Cleared under the lock, so a second call returns early and the thread is joined once.
        h.running = false;
    }
    h.cv.notify_one();
    // Joined with the lock released: the writer needs it to finish, and holding it here would
    // deadlock.
    pthread_join(h.writer, nullptr);
}
