// The reader of config.ini over an open stream (vexlon/configReader.h);
// loadConfig, which opens the file, is in configFile.cpp.
#include "vexlon/configReader.h"

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <cstdarg>
#include <cstddef>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "function/console.h"
#include "function/status.h"
#include "function/textTools.h"
#include "vexlon/settings.h"

using namespace settings;

namespace {

std::string textf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// vsnprintf cuts a message at 511 characters instead of overrunning the buffer, and the returned
// std::string is a copy, so the local array may go.
std::string textf(const char* fmt, ...) {
    char text[512];
    va_list args;
    va_start(args, fmt);
    vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    return text;
}

// Reads config.ini line by line into the settings and notes what it finds.
class Reader {
public:
    // Both are held by reference and must outlive the Reader.
    Reader(DeviceConfig& cfg, ConfigFindings& out) : cfg_(cfg), out_(out) {}

    // One line of the file, as readLine gave it.
    void line(char* text, size_t shownLength);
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
        // Points at the newest finding, so nothing may be added between the finding that tells of
        // the section and this call.
        group_ = static_cast<int>(out_.size()) - 1;
        groupKeys_ = 0;
        groupTail_ = tail;
    }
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
    int givenOn_[kSettingCount] = {};  // the line each setting was last applied from, 0 for none
};

const char kByteOrderMark[] = "\xEF\xBB\xBF";

void Reader::line(char* text, size_t shownLength) {
    // Counted ahead of every return, so comments and blank lines keep the numbers in step with the
    // file.
    ++lineNo_;
    // A comment may be as long as it likes; anything else this long cannot be
    // a setting and is ignored whole, never read in pieces.
    if (text[0] == '#' || text[0] == ';') return;
    if (shownLength > static_cast<size_t>(kConfigLineMax)) {
        add(ConfigFinding::Error, textf("line of %zu characters, longer than a setting can be (%d at most); ignored whole",
                                         shownLength, kConfigLineMax));
        return;
    }
    // The indent test further down needs any leading blanks to be still in place after this.
    trim(text);
    if (text[0] == '\0') return;

    // The mark hides the first real character from the tests for #, ; and [, so even a comment
    // behind it ends up here and is told as ignored.
    if (strncmp(text, kByteOrderMark, 3) == 0) {
        const char* rest = text + 3;
        if (rest[0] == '[') {
            add(ConfigFinding::Error,
                textf("the line begins with a byte-order mark (bytes EF BB BF), so \"%s\" is not read as a section "
                      "line",
                      rest));
            // With no section yet, the keys that follow are counted into this finding instead of
            // each being told on its own. Otherwise the earlier section simply goes on and the
            // finding just added gets the advice.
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
    // Without a ] this is the length of the whole rest, so the name is still taken and only a
    // warning is given.
    size_t n = strcspn(start, "]");
    if (n == 0) {  // "[" or "[]": the section stays
        add(ConfigFinding::Warning,
            textf("\"%s\" names no section; the settings after it stay in [%s]", text, section_));
        return;
    }
    closeGroup();
    if (start[n] == '\0')
        add(ConfigFinding::Warning, textf("section line \"%s\" has no closing ]", text));
    else if (start[n + 1] != '\0')
        add(ConfigFinding::Warning, textf("text after the ] of \"%s\" is ignored", text));
    // The written length is kept because section_ holds only 31 characters. A name of 40 is told
    // in full, and the test on full keeps its cut form from passing as a known section.
    const size_t full = n;
    if (n > 31) n = 31;
    memcpy(section_, start, n);
    section_[n] = '\0';
    if (sectionKnown(section_) && full <= 31) return;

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

    const char* v = eq + 1;
    while (*v && isspace(static_cast<unsigned char>(*v))) ++v;
    size_t valueLen = 0;
    while (v[valueLen] && !isspace(static_cast<unsigned char>(v[valueLen]))) ++valueLen;
    const std::string written(v, valueLen);
    const char* dropped = v + valueLen;
    while (*dropped && isspace(static_cast<unsigned char>(*dropped))) ++dropped;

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
        const char* names[kSettingCount];
        size_t count = 0;
        const Setting* other = nullptr;
        size_t otherDistance = 0;
        for (const Setting& s : kSettings) {
            if (strcmp(s.section, section_) == 0) {
                names[count++] = s.key;
                continue;
            }
            if (strcmp(s.key, key) == 0) elsewhere += (elsewhere.empty() ? "[" : ", [") + std::string(s.section) + "]";
            const size_t d = editDistance(key, s.key);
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
    if (valueLen == 0) {
        add(ConfigFinding::Warning, textf("[%s] %s has no value; ignored", section_, key));
        return;
    }
    // A setting given twice: the later line wins, which the earlier one's
    // author may not know.
    int& givenOn = givenOn_[match - kSettings];
    if (givenOn > 0)
        add(ConfigFinding::Warning, textf("[%s] %s is given twice, on line %d and on line %d; the later value \"%s\" "
                                          "is used",
                                          section_, key, givenOn, lineNo_, written.c_str()));
    givenOn = lineNo_;
    char value[kConfigValueMax + 1];
    copyCut(value, sizeof value, written.c_str());
    if (valueLen > static_cast<size_t>(kConfigValueMax))
        add(ConfigFinding::Error, textf("[%s] %s=%s is longer than %d characters; it is cut to \"%s\"", section_, key,
                                         written.c_str(), kConfigValueMax, value));
    apply(*match, value, written.c_str(), *dropped ? dropped : nullptr);
}

// Findings common to whole-number settings; used names what the setting ends up with.
void Reader::intFindings(const Setting& s, const char* value, const IntRead& r, const char* used) {
    // The order decides which single finding is given: quotes explain a failed number better than
    // the general message, and the range matters only once the whole value is digits.
    if (quoted(value))
        add(ConfigFinding::Error, textf("[%s] %s=%s is quoted; write it without quotes; %s is used", s.section, s.key,
                                         value, used));
    else if (!r.number || *r.end != '\0')
        add(ConfigFinding::Error,
            textf("[%s] %s=%s is not a whole number; %s is used", s.section, s.key, value, used));
    else if (r.saturated)
        add(ConfigFinding::Error, textf("[%s] %s=%s is out of range; %s is used", s.section, s.key, value, used));
}

void Reader::apply(const Setting& s, const char* value, const char* written, const char* dropped) {
    if (dropped)
        add(ConfigFinding::Error, textf("[%s] %s=%s is followed by \"%s\", which is dropped", s.section, s.key,
                                         written, dropped));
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
            // Endpoint names are appended to the base address as they stand.
            if (s.offset == offsetof(DeviceConfig, serverUrl) && field[0] != '\0' &&
                field[strlen(field) - 1] != '/')
                add(ConfigFinding::Warning, textf("[%s] %s=%s does not end in /, so every request goes to %sschedule.asp "
                                                  "and the like; write %s/",
                                                  s.section, s.key, field, field, field));
            break;
        case Kind::Port: {
            // A probe of port 0 always fails, and fail-open would then hold
            // the door for good: a bad value is told and the usual port used.
            int port = toPort(value);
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
    // An int, so that EOF stays distinct from the byte 0xFF.
    int c;
    while ((c = getc(in)) != EOF) {
        any = true;
        if (c == '\n') return true;
        if (text.size() <= static_cast<size_t>(kConfigLineMax)) text.push_back(static_cast<char>(c));
        ++length;
        // Moves only at a visible character: "sec=5" followed by two spaces and a carriage return
        // has length 8 but shownLength 5.
        if (c != ' ' && c != '\t' && c != '\r') shownLength = length;
    }
    return any;
}

}  // namespace

// Expects cfg to hold the defaults already. The caller's list is added to, not cleared; with a
// null list the findings are printed at the end.
void loadConfigStream(FILE* in, DeviceConfig& cfg, ConfigFindings* findings) {
    ConfigFindings local;
    ConfigFindings& out = findings ? *findings : local;
    Reader reader(cfg, out);
    std::string text;
    size_t shownLength;
    while (readLine(in, text, shownLength)) reader.line(text.data(), shownLength);
    // Completes the finding of a section still being ignored at the end of the file, so it must
    // precede the printing.
    reader.finish();
    if (!findings) printFindings(local);
}
