// Journal priorities on the console: a stdio stream over the descriptor that
// puts "<N>" in front of every line.
#include "function/console.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>

namespace {

thread_local int tlPriority = -1;

struct JournalSink {
    int fd = -1;
    int defaultPriority = LOG_INFO;
    std::mutex m;
    bool atLineStart = true;  // the next byte begins a line
};

ssize_t sinkWrite(void* cookie, const char* buf, size_t size) {
    auto* s = static_cast<JournalSink*>(cookie);
    std::lock_guard<std::mutex> lock(s->m);
    const int priority = tlPriority >= 0 ? tlPriority : s->defaultPriority;
    std::string out;
    out.reserve(size + 8);
    for (size_t i = 0; i < size; ++i) {
        if (s->atLineStart) {
            out += '<';
            out += static_cast<char>('0' + priority);
            out += '>';
            s->atLineStart = false;
        }
        out += buf[i];
        if (buf[i] == '\n') s->atLineStart = true;
    }
    if (!writeWhole(s->fd, out.data(), out.size())) return -1;
    return static_cast<ssize_t>(size);
}

// A whole decimal number up to end (':' or the end of the text); false otherwise.
bool readNumber(const char*& p, char end, unsigned long long& value) {
    if (*p < '0' || *p > '9') return false;
    errno = 0;
    char* stop = nullptr;
    value = std::strtoull(p, &stop, 10);
    if (errno != 0 || *stop != end) return false;
    p = stop;
    return true;
}

int clampPriority(int priority) { return priority < 0 ? 0 : priority > 7 ? 7 : priority; }

int vfprintfAt(FILE* stream, int priority, const char* fmt, va_list ap) {
    LinePriority scope(priority);
    const int n = std::vfprintf(stream, fmt, ap);
    std::fflush(stream);
    return n;
}

}  // namespace

bool consoleIsJournal(int fd, const char* value) {
    if (!value) return false;
    const char* p = value;
    unsigned long long dev = 0, ino = 0;
    if (!readNumber(p, ':', dev)) return false;
    ++p;
    if (!readNumber(p, '\0', ino)) return false;
    struct stat st;
    if (fstat(fd, &st) != 0) return false;
    return static_cast<unsigned long long>(st.st_dev) == dev &&
           static_cast<unsigned long long>(st.st_ino) == ino;
}

FILE* journalStream(int fd, int defaultPriority, int mode) {
    // The sinks live to the end of the process, as the streams do; they are
    // kept here because the stream does not show its cookie to a leak check.
    static std::mutex m;
    static std::deque<JournalSink>* sinks = new std::deque<JournalSink>;
    JournalSink* sink;
    {
        std::lock_guard<std::mutex> lock(m);
        sink = &sinks->emplace_back();
    }
    sink->fd = fd;
    sink->defaultPriority = clampPriority(defaultPriority);
    cookie_io_functions_t io{};
    io.write = sinkWrite;
    FILE* f = fopencookie(sink, "w", io);
    if (!f) return nullptr;
    setvbuf(f, nullptr, mode, 0);
    return f;
}

void consoleStart() {
    const char* value = std::getenv("JOURNAL_STREAM");
    if (!value) return;
    // Each descriptor on its own: only one of them may be the journal.
    if (consoleIsJournal(STDOUT_FILENO, value)) {
        if (FILE* f = journalStream(STDOUT_FILENO, LOG_INFO, _IOLBF)) {
            std::fflush(stdout);
            stdout = f;
        }
    }
    if (consoleIsJournal(STDERR_FILENO, value)) {
        if (FILE* f = journalStream(STDERR_FILENO, LOG_WARNING, _IONBF)) {
            std::fflush(stderr);
            stderr = f;
        }
    }
}

LinePriority::LinePriority(int priority) : saved_(tlPriority) { tlPriority = clampPriority(priority); }

LinePriority::~LinePriority() { tlPriority = saved_; }

int printfAt(int priority, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const int n = vfprintfAt(stdout, priority, fmt, ap);
    va_end(ap);
    return n;
}

int fprintfAt(FILE* stream, int priority, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const int n = vfprintfAt(stream, priority, fmt, ap);
    va_end(ap);
    return n;
}

void perrorAt(int priority, const char* text) {
    LinePriority scope(priority);
    std::perror(text);
    std::fflush(stderr);
}

bool writeWhole(int fd, const char* p, size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}
