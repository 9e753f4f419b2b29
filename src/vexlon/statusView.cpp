/*
 * Finds the controller's status file, reads it and prints it, as lines for a person or as the JSON
 * itself. runStatusView() drives the rest: statusFilePath() picks the name, and readStatusFile()
 * brings the bytes or a reason and an errno. With json, statusDocumentFault() must find nothing
 * before the bytes go out unchanged; otherwise describeStatus() parses them, lays out the fields
 * and warns when the status can't be taken as current. Both ways rely on parseStatusJson() and
 * parseIsoTime(). readAdvice() looks at the path anew, and only after a permission error.
 */
#include "vexlon/statusView.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>
#include <vector>

#include "function/handles.h"
#include "function/peerText.h"
#include "function/status.h"
#include "vexlon/statusJson.h"

namespace {

// The status file is a few hundred bytes; anything far larger is not one.
constexpr size_t kStatusMaxBytes = 64 * 1024;
constexpr char kServiceRuntimeDir[] = "/run/vexlon";

// A value as a person reads it: texts bare, null as "-", an object as its
// members ("state ok, since ...").
std::string shown(const Json& v) {
    switch (v.type) {
        case Json::Null: return "-";
        case Json::Bool: return v.flag ? "yes" : "no";
        case Json::Number: {
            // Whole numbers below 1e15 are printed in full, since %g keeps six significant digits:
            // 12345678 would come out as 1.23457e+07. Others, such as 0.25, take %g. Both forms
            // fit the 40 bytes.
            char text[40];
            if (v.number == std::floor(v.number) && std::fabs(v.number) < 1e15)
                snprintf(text, sizeof text, "%.0f", v.number);
            else
                snprintf(text, sizeof text, "%g", v.number);
            return text;
        }
        case Json::String: return shownText(v.text);
        case Json::Object: {
            std::string s;
            // Member names come from the file as much as the values do, so they pass through
            // shownText() too. The recursion is bounded because parseStatusJson() accepts at most
            // 16 levels.
            for (const auto& m : v.members) s += (s.empty() ? "" : ", ") + shownText(m.name) + " " + shown(m);
            return s;
        }
        case Json::Array: {
            std::string s;
            for (const Json& item : v.items) s += (s.empty() ? "" : ", ") + shown(item);
            return s;
        }
    }
    return "";
}

// The unit changes at two minutes and at two hours, and the division drops the rest: 119 gives
// "119 s ago", 120 "2 min ago", 7199 "119 min ago" and 7200 "2 h ago". A negative age means the
// file's time is later than the reader's clock.
std::string ago(long long seconds) {
    char text[64];
    if (seconds < 0) snprintf(text, sizeof text, "%lld s ahead of this clock", -seconds);
    else if (seconds < 120) snprintf(text, sizeof text, "%lld s ago", seconds);
    else if (seconds < 7200) snprintf(text, sizeof text, "%lld min ago", seconds / 60);
    else snprintf(text, sizeof text, "%lld h ago", seconds / 3600);
    return text;
}

// One line of the report. whenNull is used only when the member is there and null; a member that
// is absent shows as "-", so the two cases can be told apart.
struct Field {
    const char* name;
    const char* label;
    const char* whenNull;  // what null means for this field
};

// The fields in the order a person reads them.
const Field kFields[] = {
    {"door", "door", "unknown"},
    {"door_reason", "door reason", "none given"},
    {"server", "server", "unknown"},
    {"link", "link", "unknown"},
    {"internet", "internet", "unknown"},
    {"caller_id_port", "caller-ID port", "none open"},
    {"outbox", "outbox (records waiting)", "-"},
    {"calls_today", "calls today", "-"},
    {"last_error", "last error", "none"},
};

// Reads the status file at path, only when it is a regular file of at most
// kStatusMaxBytes: a link, a FIFO (whose read waits for a writer), a device
// or a directory at its name is refused without reading it. On failure why
// says what, and err holds the errno of a failed system call (0 otherwise).
bool readStatusFile(const std::string& path, std::string& out, std::string& why, int& err) {
    // Cleared first, so that a refusal made by this function's own checks leaves 0.
    // runStatusView() picks its message by err and must not see an older value.
    err = 0;
    struct stat named {};
    // lstat() looks at the link itself; stat() would follow it, and the check for a link below
    // would never hold.
    if (lstat(path.c_str(), &named) != 0) {
        err = errno;
        why = std::strerror(err);
        return false;
    }
    if (S_ISLNK(named.st_mode)) {
        why = "it is a symbolic link, not a status file";
        return false;
    }
    if (!S_ISREG(named.st_mode)) {
        why = "it is not a regular file (a FIFO, a device or a directory), not a status file";
        return false;
    }
    if (named.st_size > static_cast<off_t>(kStatusMaxBytes)) {
        why = "larger than 64 KiB, not a status file";
        return false;
    }
    // No link followed, no wait on a FIFO, no terminal taken over, should
    // the name have changed since the look.
    const unique_fd file(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    const int fd = file.get();
    if (fd < 0) {
        err = errno;
        why = std::strerror(err);
        return false;
    }
    // The open descriptor must be the very file that lstat() saw. Device and inode together
    // identify it, so a file renamed into place between the two calls is refused instead of being
    // read unchecked.
    struct stat opened {};
    if (fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_dev != named.st_dev ||
        opened.st_ino != named.st_ino) {
        why = "it changed while it was read";
        return false;
    }
    char chunk[4096];
    for (;;) {
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            err = errno;
            why = std::strerror(err);
            return false;
        }
        if (n == 0) break;
        out.append(chunk, static_cast<size_t>(n));
        // Counted again here, because the file can grow after its size was looked at. On this
        // failure out already holds what was read, so a caller may use it only when the result is
        // true.
        if (out.size() > kStatusMaxBytes) {
            why = "larger than 64 KiB, not a status file";
            return false;
        }
    }
    return true;
}

// Who may read what stands at path (the file, or the directory that keeps a
// reader out of it), as advice for one who may not: the owner, and the
// group when it may.
std::string readAdvice(const std::string& path) {
    struct stat st {};
    std::string what = path;
    mode_t groupBit = S_IRGRP;
    // stat() needs no read permission on the file, only search permission on the directories
    // leading to it. If it succeeds, the file's own mode is what matters; if not, the directory is
    // examined, and there the group needs the execute bit. For "/run/vexlon/status.json" that
    // directory is "/run/vexlon".
    if (stat(path.c_str(), &st) != 0) {
        // The directory itself keeps the reader out.
        const size_t slash = path.rfind('/');
        what = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
        if (stat(what.c_str(), &st) != 0) return "try 'sudo vexlon --status'";
        groupBit = S_IXGRP;
    }
    // An id without an account or group entry gives a null pointer, and the number is shown
    // instead.
    const struct passwd* pw = getpwuid(st.st_uid);
    const std::string user = pw ? pw->pw_name : std::to_string(st.st_uid);
    const struct group* gr = getgrgid(st.st_gid);
    const std::string group = gr ? gr->gr_name : std::to_string(st.st_gid);
    if (st.st_mode & groupBit)
        return what + " is open to user " + user + " and group " + group + " only: run 'sudo vexlon --status', "
               "or run it as a member of group " + group;
    return what + " is open to user " + user + " only: run 'sudo vexlon --status'";
}

}  // namespace

std::string statusFilePath() {
    // Where the controller writes it; run by hand without the service
    // manager's variable, the service's directory when there is none here.
    const char* runtime = std::getenv("RUNTIME_DIRECTORY");
    // A variable that is set but empty counts as unset.
    if (runtime && *runtime) return statusDirectory() + "/" + kStatusFileName;
    struct stat st;
    // A file in the working directory wins. Otherwise it is enough that the service's directory
    // exists: its file may be missing or closed to this user, and the read then reports that under
    // the full path.
    if (stat(kStatusFileName, &st) != 0 && stat(kServiceRuntimeDir, &st) == 0)
        return std::string(kServiceRuntimeDir) + "/" + kStatusFileName;
    return kStatusFileName;
}

long long parseIsoTime(const char* text) {
    if (!text) return -1;
    struct tm t {};
    int consumed = 0;
    // %n stores how many characters were read and does not add to the count of six. Asking for 19
    // enforces the full width: "2026-5-29T17:04:05" has all six numbers but only 18 characters,
    // and is refused.
    if (sscanf(text, "%4d-%2d-%2dT%2d:%2d:%2d%n", &t.tm_year, &t.tm_mon, &t.tm_mday, &t.tm_hour, &t.tm_min,
               &t.tm_sec, &consumed) != 6 || consumed != 19)
        return -1;
    if (t.tm_mon < 1 || t.tm_mon > 12 || t.tm_mday < 1 || t.tm_mday > 31 || t.tm_hour > 23 || t.tm_min > 59 ||
        t.tm_sec > 60)
        return -1;
    // struct tm counts years from 1900 and months from 0, so 2026-05 becomes 126 and 4. The range
    // checks above work on the numbers as written and must come first.
    t.tm_year -= 1900;
    t.tm_mon -= 1;
    const char* p = text + consumed;
    // A fraction of a second is skipped, not rounded.
    if (*p == '.' || *p == ',') {
        ++p;
        while (*p >= '0' && *p <= '9') ++p;
    }
    if (*p == '\0') {
        // -1 lets mktime() work out whether daylight saving time applied at that local time.
        t.tm_isdst = -1;
        return static_cast<long long>(mktime(&t));
    }
    long long offset = 0;
    if (*p == 'Z' || *p == 'z') {
        ++p;
    } else if (*p == '+' || *p == '-') {
        const int sign = *p == '-' ? -1 : 1;
        int hh = 0, mm = 0;
        // The counts tell the two forms apart and demand two digits each: "09:00" takes 5
        // characters and "0900" takes 4. p then moves past them and the sign, hence 6 and 5.
        if (sscanf(p + 1, "%2d:%2d%n", &hh, &mm, &consumed) == 2 && consumed == 5) p += 6;
        else if (sscanf(p + 1, "%2d%2d%n", &hh, &mm, &consumed) == 2 && consumed == 4) p += 5;
        else return -1;
        if (hh > 23 || mm > 59) return -1;
        offset = sign * (hh * 3600LL + mm * 60LL);
    } else {
        return -1;
    }
    if (*p != '\0') return -1;
    // timegm() reads the fields as UTC, so the zone's lead is taken off afterwards: 17:04:05+09:00
    // loses 32400 seconds and becomes 08:04:05 UTC.
    return static_cast<long long>(timegm(&t)) - offset;
}

bool controllerAlive(long pid) {
    if (pid <= 0) return false;
    // The name is compared because process numbers are reused: after the controller ends, its
    // number may belong to another program. A process that is gone has no such file, so the open
    // fails.
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    if (!comm || !std::getline(comm, name)) return false;
    return name == "vexlon";
}

StatusView describeStatus(const std::string& json, time_t now, bool (*alive)(long pid)) {
    StatusView view;
    Json doc;
    if (!parseStatusJson(json, doc) || doc.type != Json::Object) {
        // view.current is still false from its initializer, so this counts as not current.
        view.text = "error: the status file is not a JSON object\n";
        return view;
    }
    std::ostringstream out;
    bool current = true;
    const Json* updated = doc.member("updated");
    // A missing, mistyped or unreadable time becomes -1 here, and a missing or mistyped pid
    // becomes 0 below. The later steps test only those values.
    const long long at = updated && updated->type == Json::String ? parseIsoTime(updated->text.c_str()) : -1;
    const Json* pid = doc.member("pid");
    const long pidValue = pid && pid->type == Json::Number ? static_cast<long>(pid->number) : 0;
    // The test for a positive number comes first, so alive() is not asked about a pid the file
    // does not give.
    const bool running = pidValue > 0 && alive(pidValue);

    out << "vexlon status, updated ";
    if (at < 0) out << (updated ? shown(*updated) : std::string("(no time)"));
    else out << shownText(updated->text) << " (" << ago(static_cast<long long>(now) - at) << ")";
    out << "\n";
    if (at < 0) {
        out << "warning: the file says no time of its own; it may be out of date\n";
        current = false;
    } else if (now - at > kStatusStaleSeconds) {
        // An age of exactly 150 seconds still passes; 151 is stale and reads "2 min ago". A time
        // ahead of the clock gives a negative age and does not count as stale.
        out << "warning: stale: last written " << ago(static_cast<long long>(now) - at)
            << ", though the controller rewrites it at least once a minute\n";
        current = false;
    }
    if (!running) {
        out << "warning: the controller is not running (process " << (pidValue > 0 ? std::to_string(pidValue) : "?")
            << " is gone); this is the last status it wrote\n";
        current = false;
    }
    // The longest label, "outbox (records waiting)", has 24 characters, so "door" is followed by
    // its colon and 21 spaces, and the values line up.
    size_t width = 0;
    for (const Field& f : kFields) width = std::max(width, std::strlen(f.label));
    auto line = [&](const std::string& label, const std::string& value) {
        out << "  " << label << ":" << std::string(width + 1 - label.size(), ' ') << value << "\n";
    };
    line("process", pidValue > 0 ? std::to_string(pidValue) + (running ? " (running)" : " (gone)") : "-");
    for (const Field& f : kFields) {
        const Json* v = doc.member(f.name);
        // A null last_error reads "none", while a file without that member shows "-".
        line(f.label, !v ? "-" : v->type == Json::Null ? f.whenNull : shown(*v));
    }
    // Whatever else the file holds, as it stands.
    for (const auto& m : doc.members) {
        // These two have already been told in the heading and the process line.
        bool known = m.name == "updated" || m.name == "pid";
        for (const Field& f : kFields) known = known || m.name == f.name;
        if (!known) line(shownText(m.name), shown(m));
    }
    view.text = out.str();
    view.current = current;
    return view;
}

std::string statusDocumentFault(const std::string& text) {
    // The step is the length of the sequence just checked, so a continuation byte is not mistaken
    // for a start. The two-byte test below covers U+0080 to U+009F, which are control characters
    // too: C2 9F is refused, while C2 A0, a no-break space, passes.
    for (size_t i = 0; i < text.size();) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(text.data()) + i;
        const size_t n = utf8SequenceLength(bytes, text.size() - i);
        if (n == 0) return "it is not UTF-8";
        // Raw control characters (the writer escapes all of them) would reach
        // the terminal of whoever prints the file.
        if ((n == 1 && (bytes[0] == 0x7F || (bytes[0] < 0x20 && bytes[0] != '\n' && bytes[0] != '\r' &&
                                            bytes[0] != '\t'))) ||
            (n == 2 && bytes[0] == 0xC2 && bytes[1] <= 0x9F))
            return "it holds a raw control character";
        i += n;
    }
    Json doc;
    if (text.empty()) return "it is empty";
    if (!parseStatusJson(text, doc) || doc.type != Json::Object) return "it is not a JSON object";
    const Json* updated = doc.member("updated");
    // A string that parseIsoTime() cannot read counts as no time at all.
    if (!updated || updated->type != Json::String || parseIsoTime(updated->text.c_str()) < 0)
        return "it has no \"updated\" time";
    const Json* pid = doc.member("pid");
    if (!pid || pid->type != Json::Number || pid->number < 1) return "it has no \"pid\"";
    const Json* door = doc.member("door");
    // A null door is refused here, although describeStatus() shows one as "unknown".
    if (!door || door->type != Json::String) return "it has no \"door\"";
    return "";
}

int runStatusView(bool json) {
    const std::string path = statusFilePath();
    std::string text, why;
    int err = 0;
    if (!readStatusFile(path, text, why, err)) {
        // Only a permission error brings advice on who may read. The refusals for a link, a FIFO
        // or a size leave err at 0 and take the other message.
        if (err == EACCES || err == EPERM)
            fprintf(stderr, "vexlon: the status at %s may not be read here: %s; %s\n", path.c_str(), why.c_str(),
                    readAdvice(path).c_str());
        else
            fprintf(stderr, "vexlon: no status at %s: %s (is the controller running here?)\n", path.c_str(),
                    why.c_str());
        return 1;
    }
    // Status 0 on this path means the document is whole; its age and its process are not looked
    // at.
    if (json) {
        // Only a whole status document goes out, as it stands.
        const std::string fault = statusDocumentFault(text);
        if (!fault.empty()) {
            fprintf(stderr, "vexlon: %s is not a whole status file: %s\n", path.c_str(), fault.c_str());
            return 1;
        }
        fwrite(text.data(), 1, text.size(), stdout);
        if (!text.empty() && text.back() != '\n') fputc('\n', stdout);
        return 0;
    }
    const StatusView view = describeStatus(text, time(nullptr), controllerAlive);
    fputs(view.text.c_str(), stdout);
    return view.current ? 0 : 1;
}
