// Scratch directories of the unit tests: made fresh under /tmp and removed
// with whatever a test left in them (a failed assertion may leave more than
// the test meant to leave).
#pragma once
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

// A new empty directory /tmp/<prefix>-XXXXXX; the empty text when none could be made.
inline std::string makeScratchDir(const char* prefix) {
    std::string tmpl = std::string("/tmp/") + prefix + "-XXXXXX";
    return mkdtemp(tmpl.data()) ? tmpl : std::string();
}

// Removes dir and all it holds (links in it are removed, not followed). Only
// a directory that makeScratchDir made is ever given; anything else is left.
inline void removeScratchDir(const std::string& dir) {
    if (dir.rfind("/tmp/", 0) != 0 || dir.size() <= 5) return;
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}
