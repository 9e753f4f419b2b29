#include "function/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

DeviceConfig config;
std::string settingsFileRead = "config.ini";
std::string settingsFileLabel = "config.ini";

std::string settingsFileBase(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return slash && slash[1] ? slash + 1 : path;
}

std::string settingsFileShown(const char* path, const char* packaged) {
    std::string shown = path;
    if (path[0] != '/') {
        char cwd[4096];
        if (getcwd(cwd, sizeof cwd)) shown = std::string(cwd) + (std::strcmp(cwd, "/") == 0 ? "" : "/") + path;
    }
    struct stat a, b;
    if (shown != packaged && stat(path, &a) == 0 && stat(packaged, &b) == 0 && a.st_dev == b.st_dev &&
        a.st_ino == b.st_ino)
        shown += std::string(" (mounted from ") + packaged + ")";
    return shown;
}

std::string findingText(const ConfigFinding& f) {
    std::string s = f.level == ConfigFinding::Error ? "error: " : f.level == ConfigFinding::Warning ? "warning: " : "ok: ";
    if (f.line > 0) s += settingsFileLabel + " line " + std::to_string(f.line) + ": ";
    return s + f.text;
}

void printFindings(const ConfigFindings& findings) {
    for (const ConfigFinding& f : findings) fprintf(stderr, "%s\n", findingText(f).c_str());
}

size_t editDistance(const char* a, const char* b) {
    const size_t n = strlen(a), m = strlen(b);
    // Three rows of the optimal-string-alignment table.
    std::vector<size_t> before(m + 1), prev(m + 1), cur(m + 1);
    // Row zero: reaching the first j characters of b from nothing takes j insertions.
    for (size_t j = 0; j <= m; ++j) prev[j] = j;
    for (size_t i = 1; i <= n; ++i) {
        cur[0] = i;
        const int ca = tolower(static_cast<unsigned char>(a[i - 1]));
        for (size_t j = 1; j <= m; ++j) {
            const int cb = tolower(static_cast<unsigned char>(b[j - 1]));
            size_t best = std::min(prev[j] + 1, cur[j - 1] + 1);
            best = std::min(best, prev[j - 1] + (ca == cb ? 0 : 1));
            // Neighbouring swap: "ab" to "ba" costs before[0] + 1 = 1, where two substitutions
            // would cost 2.
            if (i > 1 && j > 1 && ca == tolower(static_cast<unsigned char>(b[j - 2])) &&
                tolower(static_cast<unsigned char>(a[i - 2])) == cb)
                best = std::min(best, before[j - 2] + 1);
            cur[j] = best;
        }
        // Rotates the rows without copying; cur gets the oldest, which the next pass overwrites.
        // The last finished row ends in prev, also when a is empty.
        before.swap(prev);
        prev.swap(cur);
    }
    return prev[m];
}

const char* nearestName(const char* name, const char* const* known, size_t count) {
    const char* best = nullptr;
    size_t bestDistance = 0;
    for (size_t i = 0; i < count; ++i) {
        const size_t d = editDistance(name, known[i]);
        // Strictly less, so the earliest name wins a tie.
        if (!best || d < bestDistance) {
            best = known[i];
            bestDistance = d;
        }
    }
    return best;
}
