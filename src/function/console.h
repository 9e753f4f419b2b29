// Console lines and their journal priorities.
//
// Under the service manager standard output and standard error may be
// connected to the journal, which then sets JOURNAL_STREAM to "<dev>:<ino>"
// of that stream. For each descriptor that is the journal, consoleStart()
// puts a stream in its place that begins every line with "<N>", the syslog
// priority of the line, so that the journal files each line at its level.
// A descriptor that is not the journal keeps its stream: the texts stay
// byte for byte as they are.
//
// A line printed without a priority gets its stream's default: LOG_INFO on
// standard output, LOG_WARNING on standard error (every line there reports a
// fault of some kind). A line that deserves another level is printed with
// printfAt, fprintfAt or perrorAt, or from inside a LinePriority scope.
// Priorities in use: LOG_ERR (3) for a fault that stops the controller or
// loses a function, LOG_WARNING (4) for a failed request, a refused or lost
// link, the door held open by fail-open, a record kept in the outbox and a
// configuration finding, LOG_NOTICE (5) for a door movement, LOG_INFO (6) for
// the rest.
#pragma once
#include <cstdio>
#include <syslog.h>

// Replaces stdout and stderr where they are the journal. Called once, first
// thing in the process, before anything is printed.
void consoleStart();

// True when value (as JOURNAL_STREAM holds it: "<dev>:<ino>", both decimal)
// names the file open on fd.
bool consoleIsJournal(int fd, const char* value);

// A stream that writes to fd and begins each line with "<N>": N is the
// priority of the LinePriority scope in force on the thread that writes the
// line's first byte, or defaultPriority outside any. mode is the buffering
// (_IOLBF, _IONBF). Null when it cannot be made. The controller never closes
// the streams it makes; one that is closed leaves its small state behind.
FILE* journalStream(int fd, int defaultPriority, int mode);

// Lines begun on this thread while an object lives carry priority (0 to 7).
// Scopes nest; the innermost counts.
class LinePriority {
public:
    explicit LinePriority(int priority);
    ~LinePriority();
    LinePriority(const LinePriority&) = delete;
    LinePriority& operator=(const LinePriority&) = delete;

private:
    int saved_;
};

// printf / fprintf / perror whose lines carry priority. The text should end
// with a line feed: the stream is flushed before the priority is dropped.
int printfAt(int priority, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
int fprintfAt(FILE* stream, int priority, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
void perrorAt(int priority, const char* text);

// Writes all n bytes of p to fd, again after a signal or a short write;
// false (errno set) on an error.
bool writeWhole(int fd, const char* p, size_t n);
