// The outbox file's lines and its handling at the level of the system calls:
// the line format with its CRC and escapes, the rules of which requests are
// history and which were delivered, and the opening of a file of the
// outbox's own (see serverDB/outboxStore.h for the format).
#pragma once
#include <curl/curl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

// The request kinds that are history rather than state: the log entry (5) and
// the call record (7). Only these are kept when their transfer fails.
bool outboxKeepsKind(int kind);

// Whether the server took a request: a reply whose HTTP status is below 500.
// No reply at all (status 0: no connection, time-out, TLS failure) or a server
// error (500 and above) is not delivered, whatever the transfer's own result.
bool outboxDelivered(CURLcode res, long status);

// "" for one, "s" for more: the console lines count records.
const char* outboxPlural(size_t n);

// CRC-32 (IEEE 802.3, reflected, as zlib's crc32) of n bytes.
uint32_t outboxCrc32(const char* bytes, size_t n);

// One line of the file for a record waiting to be sent (line feed included).
std::string outboxLine(int kind, const std::string& data);

// What the store uses of the file's handling.
namespace outboxfile {

// Rewrite the file once the lines that no longer wait are at least this many
// bytes and more than half of it.
constexpr off_t kRewriteBytes = 64 * 1024;

// The file is read and written in pieces of this size.
constexpr size_t kReadChunk = 64 * 1024;

// The longest line a record makes, line feed aside: the mark, kind and CRC,
// and a form text of at most 511 bytes, each of which may take 4 as an escape.
// A longer line is damaged and is skipped without being held in memory.
constexpr size_t kLongestLine = 12 + 4 * 511;

// Appends data to out with backslash, line feed, carriage return and other
// control bytes escaped.
void escapeInto(std::string& out, const char* data);

// Parses one line (without its line feed) that is marked as waiting.
bool parseLine(const std::string& line, int& kind, std::string& data);

// Writes all n bytes at offset at, going on after an interrupted call.
bool writeAll(int fd, const char* bytes, size_t n, off_t at);

// What stands at a name, for the lines that say why it is left alone.
const char* fileKind(const struct stat& st);

struct OwnFile {
    int fd = -1;
    int error = 0;                  // errno of a failed look or open
    const char* notOurs = nullptr;  // what stands there instead of a file of our own
};

// Opens path for reading and writing when it is a regular file with no other
// name. A symbolic link is never followed, a FIFO never waited on and a
// device never opened; what stands there instead is named in notOurs.
OwnFile openOwnFile(const std::string& path);

// The endpoint page of a record's kind, for console lines.
const char* pageOf(int kind);

// Flushes the directory that holds path, so that a new or renamed entry
// survives a power loss.
void syncDirectoryOf(const std::string& path);

}  // namespace outboxfile
