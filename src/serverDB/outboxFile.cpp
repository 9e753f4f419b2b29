#include "serverDB/outboxFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <zlib.h>

#include "function/handles.h"
#include "serverDB/endpoints.h"

namespace outboxfile {

namespace {

// zlib's CRC-32 of n more bytes after the bytes that gave crc (0 to start);
// fed in pieces that fit its length type.
uint32_t crcExtend(uint32_t crc, const char* bytes, size_t n) {
    uLong c = crc;
    const auto* p = reinterpret_cast<const Bytef*>(bytes);
    while (n > 0) {
        const uInt chunk = n > 0x40000000u ? 0x40000000u : static_cast<uInt>(n);
        c = ::crc32(c, p, chunk);
        p += chunk;
        n -= chunk;
    }
    return static_cast<uint32_t>(c);
}

}  // namespace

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

namespace {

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

}  // namespace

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
    const uint32_t sum = crcExtend(crcExtend(0, head, 2), line.data() + 12, line.size() - 12);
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
    unique_fd file(open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    const int fd = file.get();
    if (fd < 0) {
        out.error = errno;
        if (errno == ELOOP) out.notOurs = "a symbolic link";
        return out;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_dev != seen.st_dev ||
        st.st_ino != seen.st_ino) {
        out.notOurs = "a file that was replaced while it was opened";
        return out;
    }
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    out.fd = file.release();
    return out;
}

// The endpoint page of a record's kind, for console lines.
const char* pageOf(int kind) { return kind >= 0 && kind < 10 ? aspFile[kind] : "?"; }

void syncDirectoryOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    const unique_fd d(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (d) fsync(d.get());
}

}  // namespace outboxfile

const char* outboxPlural(size_t n) { return n == 1 ? "" : "s"; }

bool outboxKeepsKind(int kind) { return kind == 5 || kind == 7; }

bool outboxDelivered(CURLcode res, long status) {
    (void)res;  // a reply cut short after its status line still reached the server
    return status > 0 && status < 500;
}


uint32_t outboxCrc32(const char* bytes, size_t n) { return outboxfile::crcExtend(0, bytes, n); }

std::string outboxLine(int kind, const std::string& data) {
    std::string covered;
    covered += static_cast<char>('0' + kind);
    covered += ' ';
    outboxfile::escapeInto(covered, data.c_str());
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
