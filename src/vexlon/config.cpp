/*
 * Turns the text of config.ini into a DeviceConfig and a list of findings about lines that were
 * wrong, doubtful or ignored. The table kSettings ties each section and key to a kind and a byte
 * offset in DeviceConfig, so one Reader serves them all. loadConfigStream passes each line from
 * readLine to the Reader, which carries the current section and any open group of ignored keys
 * from line to line. Only settings that the text names with a value are written, so
 * setDefaultConfig has to run first, and finish() must follow the last line to complete an open
 * group's finding.
 */
#include "vexlon/config.h"

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "function/console.h"
#include "function/textTools.h"

DeviceConfig config;

namespace {

// apply() picks the parsing and the fallback by this value. Text is written as a char array and
// every other kind as an int, so a row's kind has to agree with the type of the field its offset
// points at.
enum class Kind {
    Int,       // whole number, stored as read
    Interval,  // seconds between two actions: a word gives the default, 0 or less 1 s
    Text,
    Flag,      // "true" or "1"
    Port,      // the probe's port: 1-65535, otherwise 80
    Delay,     // the caller-ID poll's half-cycle: at least 1000 microseconds
    LinkPort,  // the link server's port: stored as read, told when it is not one
    Switch,    // 1 turns it on; stored as read
};

// The probe's port when its setting is not one; the shortest poll half-cycle;
// the shortest interval between two checks or two link attempts.
constexpr int kDefaultProbePort = 80;
constexpr int kShortestCallDelay = 1000;
constexpr int kShortestInterval = 1;

// One row ties a place in the file to a place in DeviceConfig. A further setting needs a field, a
// row and a default in setDefaultConfig; the Reader changes only if no existing kind fits.
struct Setting {
    const char* section;
    const char* key;
    Kind kind;
    size_t offset;
    size_t capacity;  // text fields only
    int fallback;     // intervals: the built-in default
};

#define INT_SETTING(sec, key, field) {sec, key, Kind::Int, offsetof(DeviceConfig, field), 0, 0}
#define INTERVAL_SETTING(sec, key, field, def) \
    {sec, key, Kind::Interval, offsetof(DeviceConfig, field), 0, def}
// The capacity is sizeof the field, so the field must be a char array; for a pointer it would be
// the size of the pointer, not of the buffer.
#define TEXT_SETTING(sec, key, field) \
    {sec, key, Kind::Text, offsetof(DeviceConfig, field), sizeof(DeviceConfig::field), 0}

// These replace a word or a quoted number found in the file. setDefaultConfig writes the same 60,
// 20 and 10 as literals for settings the file leaves out, so a change has to be made in both
// places.
constexpr int kDefaultScheduleCheck = 60;
constexpr int kDefaultInternetCheck = 20;
constexpr int kDefaultConnectRetry = 10;

// Every section and key the controller knows.
const Setting kSettings[] = {
    INTERVAL_SETTING("SCHEDULECHECKTIME", "sec", scheduleCheckTime, kDefaultScheduleCheck),
    INTERVAL_SETTING("INTERNETCHECKTIME", "sec", internetCheckTime, kDefaultInternetCheck),
    INT_SETTING("DOOROPENTIME", "sec", doorOpenTime),
    TEXT_SETTING("TEL", "tel", tel),
    {"SYSTEM", "debug", Kind::Flag, offsetof(DeviceConfig, debug), 0, 0},
    {"CALLDELAY", "callDelay", Kind::Delay, offsetof(DeviceConfig, callDelay), 0, 0},
    INTERVAL_SETTING("CONNECTRETRYTIME", "sec", connectRetryTime, kDefaultConnectRetry),
    {"SENDCLOSEDOOR", "value", Kind::Switch, offsetof(DeviceConfig, sendCloseDoor), 0, 0},
    TEXT_SETTING("TESTBLUE", "mac", mac),
    TEXT_SETTING("SERVER", "url", serverUrl),
    TEXT_SETTING("SERVER", "addressFile", addressFile),
    TEXT_SETTING("SERVER", "form", form),
    TEXT_SETTING("SERVER", "ip", serverIp),
    {"SERVER", "port", Kind::LinkPort, offsetof(DeviceConfig, serverPort), 0, 0},
    TEXT_SETTING("HTTP", "ca", httpCa),
    INT_SETTING("HTTP", "timeout", httpTimeout),
    TEXT_SETTING("PUSH", "account", pushAccount),
    TEXT_SETTING("PUSH", "tokenUrl", tokenUrl),
    TEXT_SETTING("PUSH", "fcmUrl", fcmUrl),
    TEXT_SETTING("NETWORK", "probeHost", probeHost),
    {"NETWORK", "probePort", Kind::Port, offsetof(DeviceConfig, probePort), 0, 0},
    TEXT_SETTING("NETWORK", "publicIpUrl", publicIpUrl),
    TEXT_SETTING("GPIO", "chip", gpioChip),
    TEXT_SETTING("CID", "usbPort", usbPort),
    TEXT_SETTING("CID", "bluetoothPort", bluetoothPort),
    INT_SETTING("OUTBOX", "max", outboxMax),
};
// Bounds the names arrays in sectionLine and keyLine: a row adds at most one name, so they cannot
// overflow.
constexpr size_t kSettingCount = sizeof kSettings / sizeof kSettings[0];

// The value's leading decimal number with an optional sign, as the reader
// takes it. Values beyond the 32-bit range saturate at the nearest bound.
struct IntRead {
    int value = 0;
    bool number = false;     // digits follow the sign
    bool saturated = false;  // beyond the 32-bit range
    const char* end = nullptr;  // first character not taken
};

// There is no failure return; the caller judges by number and end. 12abc gives 12 with end at the
// a, abc gives 0 with number false and end at its start, and 3000000000 gives 2147483647 with
// saturated set. Leading blanks are not skipped.
IntRead readInt(const char* v) {
    IntRead r;
    bool negative = false;
    if (*v == '+' || *v == '-') negative = (*v++ == '-');
    long long n = 0;
    for (; *v >= '0' && *v <= '9'; ++v) {
        r.number = true;
        n = n * 10 + (*v - '0');
        // Stopping at 2147483648 keeps the next multiplication by ten well inside long long. It is
        // one above INT_MAX so that -2147483648 can still be read exactly.
        if (n > (long long)INT_MAX + 1) n = (long long)INT_MAX + 1;  // keep it bounded
    }
    if (negative) n = -n;
    r.end = v;
    if (n > INT_MAX) {
        r.saturated = true;
        n = INT_MAX;
    } else if (n < INT_MIN) {
        r.saturated = true;
        n = INT_MIN;
    }
    r.value = static_cast<int>(n);
    return r;
}

// A TCP port: the whole value is a decimal number from 1 to 65535; else 0.
int toPort(const char* v) {
    long n = 0;
    if (*v == '\0') return 0;
    for (; *v; ++v) {
        if (*v < '0' || *v > '9') return 0;
        n = n * 10 + (*v - '0');
        // Checked after each digit, so n never passes 655359 and a long row of digits cannot
        // overflow it.
        if (n > 65535) return 0;
    }
    return static_cast<int>(n);
}

bool quoted(const char* v) { return *v == '"' || *v == '\''; }

std::string textf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string textf(const char* fmt, ...) {
    char text[512];
    va_list args;
    va_start(args, fmt);
    vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    return text;
}

// Case counts here, so [server] is unknown; editDistance ignores case, and the finding then
// suggests [SERVER].
bool sectionKnown(const char* section) {
    for (const Setting& s : kSettings)
        if (strcmp(s.section, section) == 0) return true;
    return false;
}

// Reads config.ini line by line into the settings and notes what it finds.
class Reader {
public:
    Reader(DeviceConfig& cfg, ConfigFindings& out) : cfg_(cfg), out_(out) {}

    // One line of the file, as readLine gave it.
    void line(char* text, size_t shownLength);
    // Call this once after the last line: an ignored section at the end of the file has no later
    // section line to complete its finding.
    void finish() { closeGroup(); }

private:
    void add(ConfigFinding::Level level, std::string text) {
        out_.push_back({level, lineNo_, std::move(text)});
    }
    void sectionLine(const char* text);
    void keyLine(char* text);
    void apply(const Setting& s, const char* value, const char* written, const char* dropped);
    void intFindings(const Setting& s, const char* value, const IntRead& r, const char* used);
    // Key lines that fall into a section the reader ignores are counted into
    // the finding that told of that section, which closeGroup completes.
    // tail ends the finding's text after the count.
    void openGroup(const char* tail = "") {
        // Takes the finding added last, so the add() that tells of the section has to come right
        // before. An index is kept because push_back may move the elements.
        group_ = static_cast<int>(out_.size()) - 1;
        groupKeys_ = 0;
        groupTail_ = tail;
    }
    // Leaves the findings alone when no group is open, so it can be called at any section change.
    // Two counted keys add "; its 2 settings are ignored", one adds "; its 1 setting is ignored",
    // none adds the tail alone.
    void closeGroup() {
        if (group_ >= 0) {
            if (groupKeys_ > 0)
                out_[group_].text += textf("; its %d setting%s %s ignored", groupKeys_, groupKeys_ == 1 ? "" : "s",
                                           groupKeys_ == 1 ? "is" : "are");
            out_[group_].text += groupTail_;
        }
        group_ = -1;
        groupKeys_ = 0;
    }

    DeviceConfig& cfg_;
    ConfigFindings& out_;
    char section_[32] = "";
    int lineNo_ = 0;
    int group_ = -1;
    int groupKeys_ = 0;
    const char* groupTail_ = "";
};

const char kByteOrderMark[] = "\xEF\xBB\xBF";

void Reader::line(char* text, size_t shownLength) {
    ++lineNo_;
    // A comment may be as long as it likes; anything else this long cannot be
    // a setting and is ignored whole, never read in pieces.
    if (text[0] == '#' || text[0] == ';') return;
    // Trailing blanks are not in shownLength, so a line padded with spaces still passes. The test
    // has to come before the parsing because text holds only the start of an overlong line.
    if (shownLength > static_cast<size_t>(kConfigLineMax)) {
        add(ConfigFinding::Error, textf("line of %zu characters, longer than a setting can be (%d at most); ignored whole",
                                         shownLength, kConfigLineMax));
        return;
    }
    trim(text);
    if (text[0] == '\0') return;

    if (strncmp(text, kByteOrderMark, 3) == 0) {
        const char* rest = text + 3;
        if (rest[0] == '[') {
            add(ConfigFinding::Error,
                textf("the line begins with a byte-order mark (bytes EF BB BF), so \"%s\" is not read as a section "
                      "line",
                      rest));
            // Before the first section, each key that follows would be told as coming before any
            // section line; the group gathers them into this one finding. Once a section is set it
            // stays current and its keys are still applied, so only the advice is added.
            if (section_[0] == '\0') {
                closeGroup();
                openGroup("; save config.ini without the mark");
            } else {
                out_.back().text += "; save config.ini without the mark";
            }
        } else {
            add(ConfigFinding::Error, "the line begins with a byte-order mark (bytes EF BB BF); ignored");
        }
        return;
    }
    if (text[0] == '[') {
        sectionLine(text);
        return;
    }
    if (text[0] == ' ' || text[0] == '\t') {
        const char* first = text + strspn(text, " \t");
        if (*first == '#' || *first == ';')
            add(ConfigFinding::Warning, "an indented comment: only # or ; in the first column starts a comment; "
                                        "the line is ignored");
        else
            add(ConfigFinding::Error,
                textf("\"%s\" is indented; a setting begins in the first column, so the line is ignored", text));
        return;
    }
    keyLine(text);
}

void Reader::sectionLine(const char* text) {
    const char* start = text + 1;
    size_t n = strcspn(start, "]");
    if (n == 0) {  // "[" or "[]": the section stays
        add(ConfigFinding::Warning,
            textf("\"%s\" names no section; the settings after it stay in [%s]", text, section_));
        return;
    }
    // Ends the previous section, known or not. It has to run before openGroup below puts a new
    // index in group_, or the old count would be lost.
    closeGroup();
    if (start[n] == '\0')
        add(ConfigFinding::Warning, textf("section line \"%s\" has no closing ]", text));
    else if (start[n + 1] != '\0')
        add(ConfigFinding::Warning, textf("text after the ] of \"%s\" is ignored", text));
    const size_t full = n;
    if (n > 31) n = 31;
    memcpy(section_, start, n);
    section_[n] = '\0';
    if (sectionKnown(section_) && full <= 31) return;

    // Each section is listed once by comparing with the last name taken, which works because the
    // rows of a section stand together in the table. [SERVR] is one edit from SERVER and gets that
    // suggestion.
    const char* names[kSettingCount];
    size_t count = 0;
    for (const Setting& s : kSettings)
        if (count == 0 || strcmp(names[count - 1], s.section) != 0) names[count++] = s.section;
    std::string written(start, full);
    add(ConfigFinding::Error, textf("unknown section [%s] (nearest known: [%s])", written.c_str(),
                                     nearestName(written.c_str(), names, count)));
    openGroup();
}

void Reader::keyLine(char* text) {
    // Splits at the first =, so a value may contain more of them: form=r7=8514 has the key form
    // and the value r7=8514.
    char* eq = strchr(text, '=');
    if (!eq) {
        add(ConfigFinding::Error, textf("\"%s\" is not a section, a setting or a comment; ignored", text));
        return;
    }
    size_t keyLen = static_cast<size_t>(eq - text);
    if (keyLen < 1) {
        add(ConfigFinding::Error, textf("\"%s\" has no key before the =; ignored", text));
        return;
    }
    if (keyLen > 31) {
        add(ConfigFinding::Error,
            textf("key \"%.*s\" is longer than 31 characters; ignored", static_cast<int>(keyLen), text));
        return;
    }
    char key[32];
    memcpy(key, text, keyLen);
    key[keyLen] = '\0';
    trim(key);

    // The value is the first run of non-blanks after the =. In "sec=60 ; minute" written is 60 and
    // dropped points at "; minute", which apply() tells of.
    const char* v = eq + 1;
    while (*v && isspace(static_cast<unsigned char>(*v))) ++v;
    size_t valueLen = 0;
    while (v[valueLen] && !isspace(static_cast<unsigned char>(v[valueLen]))) ++valueLen;
    const std::string written(v, valueLen);
    const char* dropped = v + valueLen;
    while (*dropped && isspace(static_cast<unsigned char>(*dropped))) ++dropped;

    // The group test matters when a byte-order mark spoiled the first section line: section_ is
    // still empty then, but the keys belong to the open group.
    if (section_[0] == '\0' && group_ < 0) {
        add(ConfigFinding::Error, textf("setting \"%s\" comes before any section line; ignored", key));
        return;
    }
    if (group_ >= 0) {  // in a section that is told of already
        ++groupKeys_;
        return;
    }
    const Setting* match = nullptr;
    for (const Setting& s : kSettings)
        if (strcmp(s.section, section_) == 0 && strcmp(s.key, key) == 0) match = &s;
    if (!match) {
        // The nearest key of this section, unless a key of another section
        // is nearer still (a setting put under the wrong section).
        std::string elsewhere;
        // Receives at least one key, because under a section that is not in the table a group is
        // open and the method has returned above. So near is not null when editDistance reads it.
        const char* names[kSettingCount];
        size_t count = 0;
        const Setting* other = nullptr;
        size_t otherDistance = 0;
        for (const Setting& s : kSettings) {
            if (strcmp(s.section, section_) == 0) {
                names[count++] = s.key;
                continue;
            }
            // An exact match elsewhere goes before any guess: port under [NETWORK] is told to
            // belong in [SERVER], and sec under [TEL] lists the four sections that have it.
            if (strcmp(s.key, key) == 0) elsewhere += (elsewhere.empty() ? "[" : ", [") + std::string(s.section) + "]";
            const size_t d = editDistance(key, s.key);
            // The first of equally near rows is kept, and the strict comparison further down lets
            // the current section win a tie. timeot under [SERVER] is one edit from timeout,
            // nearer than any key of that section, so the finding names timeout in [HTTP].
            if (!other || d < otherDistance) {
                other = &s;
                otherDistance = d;
            }
        }
        const char* near = nearestName(key, names, count);
        if (!elsewhere.empty())
            add(ConfigFinding::Error, textf("unknown key \"%s\" in [%s]: \"%s\" belongs in %s; ignored", key,
                                            section_, key, elsewhere.c_str()));
        else if (other && otherDistance < editDistance(key, near))
            add(ConfigFinding::Error, textf("unknown key \"%s\" in [%s] (nearest known: \"%s\" in [%s]); ignored",
                                            key, section_, other->key, other->section));
        else
            add(ConfigFinding::Error,
                textf("unknown key \"%s\" in [%s] (nearest known: \"%s\"); ignored", key, section_, near));
        return;
    }
    // The field keeps what it had: the default, or the value of an earlier line with the same key.
    if (valueLen == 0) {
        add(ConfigFinding::Warning, textf("[%s] %s has no value; ignored", section_, key));
        return;
    }
    char value[kConfigValueMax + 1];
    copyCut(value, sizeof value, written.c_str());
    if (valueLen > static_cast<size_t>(kConfigValueMax))
        add(ConfigFinding::Error, textf("[%s] %s=%s is longer than %d characters; it is cut to \"%s\"", section_, key,
                                         written.c_str(), kConfigValueMax, value));
    apply(*match, value, written.c_str(), *dropped ? dropped : nullptr);
}

// Findings common to whole-number settings; used names what the setting ends up with.
void Reader::intFindings(const Setting& s, const char* value, const IntRead& r, const char* used) {
    // At most one finding comes of this chain. Quotes go first because a quoted number has no
    // leading digits either and would be told as a mere non-number. For 12abc the finding names
    // the 12 that is used.
    if (quoted(value))
        add(ConfigFinding::Error, textf("[%s] %s=%s is quoted; write it without quotes; %s is used", s.section, s.key,
                                         value, used));
    else if (!r.number)
        add(ConfigFinding::Error,
            textf("[%s] %s=%s is not a whole number; %s is used", s.section, s.key, value, used));
    else if (*r.end != '\0')
        add(ConfigFinding::Error,
            textf("[%s] %s=%s is not a whole number; %s is used", s.section, s.key, value, used));
    else if (r.saturated)
        add(ConfigFinding::Error, textf("[%s] %s=%s is out of range; %s is used", s.section, s.key, value, used));
}

void Reader::apply(const Setting& s, const char* value, const char* written, const char* dropped) {
    if (dropped)
        add(ConfigFinding::Error, textf("[%s] %s=%s is followed by \"%s\", which is dropped", s.section, s.key,
                                         written, dropped));
    // The offset was taken from DeviceConfig itself, so this lands on the row's field. number is
    // dereferenced only for kinds whose field is an int.
    char* field = reinterpret_cast<char*>(&cfg_) + s.offset;
    int* number = reinterpret_cast<int*>(field);
    switch (s.kind) {
        case Kind::Int:
        case Kind::LinkPort:
        case Kind::Switch: {
            const IntRead r = readInt(value);
            *number = r.value;
            intFindings(s, value, r, std::to_string(r.value).c_str());
            if (s.kind == Kind::LinkPort && (r.value < 1 || r.value > 65535))
                add(ConfigFinding::Error, textf("[%s] %s=%s is not a port (1-65535); the server link cannot connect",
                                                 s.section, s.key, value));
            if (s.kind == Kind::Switch && r.value != 0 && r.value != 1)
                add(ConfigFinding::Warning,
                    textf("[%s] %s=%s: only 1 turns it on; it is off", s.section, s.key, value));
            break;
        }
        case Kind::Interval: {
            // A word or a quoted number would give 0, and a check every pass:
            // the default serves better, and nothing runs more than once a second.
            IntRead r = readInt(value);
            int used = r.value;
            if (quoted(value) || !r.number) used = s.fallback;
            if (used < kShortestInterval) {
                add(ConfigFinding::Warning, textf("[%s] %s=%s is below %d s; %d s is used", s.section, s.key, value,
                                                   kShortestInterval, kShortestInterval));
                used = kShortestInterval;
            }
            *number = used;
            std::string told = std::to_string(used) + " s";
            if (quoted(value) || !r.number) told += " (the default)";
            // Tests r.value because used has been raised by now. Without this exit a value such as
            // -5x would be told twice, as too small and as no whole number.
            if (r.number && r.value < kShortestInterval && !quoted(value)) break;  // told above
            intFindings(s, value, r, told.c_str());
            break;
        }
        case Kind::Flag:
            *number = (strcmp(value, "true") == 0 || strcmp(value, "1") == 0) ? 1 : 0;
            if (*number == 0 && strcmp(value, "false") != 0 && strcmp(value, "0") != 0)
                add(ConfigFinding::Warning,
                    textf("[%s] %s=%s is neither true nor 1; false is used", s.section, s.key, value));
            break;
        case Kind::Text:
            if (quoted(value))
                add(ConfigFinding::Error, textf("[%s] %s=%s is quoted; the quotes become part of the value",
                                                 s.section, s.key, value));
            if (strlen(value) > s.capacity - 1)
                add(ConfigFinding::Error, textf("[%s] %s=%s is longer than %zu characters; \"%.*s\" is used",
                                                 s.section, s.key, value, s.capacity - 1,
                                                 static_cast<int>(s.capacity - 1), value));
            copyCut(field, s.capacity, value);
            break;
        case Kind::Port: {
            // A probe of port 0 always fails, and fail-open would then hold
            // the door for good: a bad value is told and the usual port used.
            int port = toPort(value);
            // 0 can serve as toPort's failure mark because it is not a valid port.
            if (port == 0) {
                add(ConfigFinding::Warning, textf("[%s] %s=%s is not a port (1-65535): %d is used", s.section, s.key,
                                                   value, kDefaultProbePort));
                port = kDefaultProbePort;
            }
            *number = port;
            break;
        }
        case Kind::Delay: {
            // The reader sleeps this long twice a cycle; much less would spin.
            const IntRead r = readInt(value);
            int us = r.value;
            // A word reads as 0 and is told here as below the limit. From 1000 up, intFindings
            // tells what else is wrong, as with 5000us, where 5000 is used.
            if (us < kShortestCallDelay) {
                add(ConfigFinding::Warning, textf("[%s] %s=%s is below %d microseconds: %d is used", s.section, s.key,
                                                   value, kShortestCallDelay, kShortestCallDelay));
                us = kShortestCallDelay;
            } else {
                intFindings(s, value, r, std::to_string(us).c_str());
            }
            *number = us;
            break;
        }
    }
}

// Reads one line of any length: up to kConfigLineMax + 1 of its characters
// into text (the rest is counted, not kept); shownLength counts the
// characters up to the last that is not a blank. False at the end of the file.
bool readLine(FILE* in, std::string& text, size_t& shownLength) {
    text.clear();
    size_t length = 0;
    shownLength = 0;
    bool any = false;
    int c;
    while ((c = getc(in)) != EOF) {
        any = true;
        if (c == '\n') return true;
        if (text.size() <= static_cast<size_t>(kConfigLineMax)) text.push_back(static_cast<char>(c));
        ++length;
        if (c != ' ' && c != '\t' && c != '\r') shownLength = length;
    }
    // A last line without a newline still counts as read; false comes only when not one character
    // was left.
    return any;
}

}  // namespace

std::string findingText(const ConfigFinding& f) {
    std::string s = f.level == ConfigFinding::Error ? "error: " : f.level == ConfigFinding::Warning ? "warning: " : "ok: ";
    if (f.line > 0) s += "config.ini line " + std::to_string(f.line) + ": ";
    return s + f.text;
}

void printFindings(const ConfigFindings& findings) {
    for (const ConfigFinding& f : findings) fprintf(stderr, "%s\n", findingText(f).c_str());
}

// Counts insertions, deletions, substitutions and swaps of neighbours, ignoring case, with one row
// for each character of a. prot against port is 1 through the swap, where two substitutions would
// make 2. If one name is empty the result is the length of the other.
size_t editDistance(const char* a, const char* b) {
    const size_t n = strlen(a), m = strlen(b);
    // Three rows of the optimal-string-alignment table.
    std::vector<size_t> before(m + 1), prev(m + 1), cur(m + 1);
    for (size_t j = 0; j <= m; ++j) prev[j] = j;
    for (size_t i = 1; i <= n; ++i) {
        cur[0] = i;
        const int ca = tolower(static_cast<unsigned char>(a[i - 1]));
        for (size_t j = 1; j <= m; ++j) {
            const int cb = tolower(static_cast<unsigned char>(b[j - 1]));
            size_t best = std::min(prev[j] + 1, cur[j - 1] + 1);
            best = std::min(best, prev[j - 1] + (ca == cb ? 0 : 1));
            // The swap case reaches back two rows, so it needs i and j of at least 2; before holds
            // no real row until then.
            if (i > 1 && j > 1 && ca == tolower(static_cast<unsigned char>(b[j - 2])) &&
                tolower(static_cast<unsigned char>(a[i - 2])) == cb)
                best = std::min(best, before[j - 2] + 1);
            cur[j] = best;
        }
        // After both swaps before is row i - 1, prev is row i and cur is the oldest buffer, free
        // to be overwritten. That is why the result is read from prev.
        before.swap(prev);
        prev.swap(cur);
    }
    return prev[m];
}

// Returns one of the pointers in known, not a copy, and null when count is 0. Of equally near
// names the first wins, so the order of the table decides ties.
const char* nearestName(const char* name, const char* const* known, size_t count) {
    const char* best = nullptr;
    size_t bestDistance = 0;
    for (size_t i = 0; i < count; ++i) {
        const size_t d = editDistance(name, known[i]);
        if (!best || d < bestDistance) {
            best = known[i];
            bestDistance = d;
        }
    }
    return best;
}

void setDefaultConfig(DeviceConfig& cfg) {
    // Clearing first leaves a field without an assignment below at zero. DeviceConfig has to stay
    // a plain struct for this: memset would break a member such as std::string.
    memset(&cfg, 0, sizeof cfg);
    cfg.scheduleCheckTime = 60;
    cfg.internetCheckTime = 20;
    cfg.doorOpenTime = 3;
    copyCut(cfg.tel, sizeof cfg.tel, "00000001001");
    cfg.debug = 0;
    cfg.callDelay = 100000;
    cfg.connectRetryTime = 10;
    cfg.sendCloseDoor = 0;
    copyCut(cfg.mac, sizeof cfg.mac, "FF");

    copyCut(cfg.serverUrl, sizeof cfg.serverUrl, "https://cid.invalid/CID/");
    copyCut(cfg.addressFile, sizeof cfg.addressFile, "https://cid.invalid/CID/serveradd.txt");
    copyCut(cfg.form, sizeof cfg.form, "r7=8514&n6=71354963943");
    copyCut(cfg.serverIp, sizeof cfg.serverIp, "127.0.0.1");
    cfg.serverPort = 7891;
    cfg.httpCa[0] = '\0';
    cfg.httpTimeout = 30;
    copyCut(cfg.pushAccount, sizeof cfg.pushAccount, "service-account.json");
    copyCut(cfg.tokenUrl, sizeof cfg.tokenUrl, "https://oauth2.googleapis.com/token");
    copyCut(cfg.fcmUrl, sizeof cfg.fcmUrl, "https://fcm.googleapis.com");
    copyCut(cfg.probeHost, sizeof cfg.probeHost, "www.google.com");
    cfg.probePort = 80;
    copyCut(cfg.publicIpUrl, sizeof cfg.publicIpUrl, "https://api.ipify.org");
    copyCut(cfg.gpioChip, sizeof cfg.gpioChip, "auto");
    copyCut(cfg.usbPort, sizeof cfg.usbPort, "/dev/ttyUSB0");
    copyCut(cfg.bluetoothPort, sizeof cfg.bluetoothPort, "/dev/rfcomm0");
    cfg.outboxMax = 10000;
}

// Writes over cfg without resetting it, and a later line for the same key replaces an earlier one.
// Without a findings list the messages go to standard error.
void loadConfigStream(FILE* in, DeviceConfig& cfg, ConfigFindings* findings) {
    ConfigFindings local;
    ConfigFindings& out = findings ? *findings : local;
    Reader reader(cfg, out);
    std::string text;
    size_t shownLength;
    while (readLine(in, text, shownLength)) reader.line(text.data(), shownLength);
    // Has to come before the findings are printed, because it may still add to the text of one.
    reader.finish();
    if (!findings) printFindings(local);
}

// Ends the process with status 1 when the file cannot be opened. A caller that must handle this
// itself opens the file and uses loadConfigStream, as runConfigCheck does.
void loadConfig(const char* path, DeviceConfig& cfg, ConfigFindings* findings) {
    FILE* in = fopen(path, "r");
    if (!in) {
        perrorAt(LOG_ERR, "파일 열기 실패");
        exit(1);
    }
    loadConfigStream(in, cfg, findings);
    fclose(in);
}
