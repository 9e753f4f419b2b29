// The settings reader run over a config.ini text held in memory, on top of
// the defaults, as the unit tests of the reader use it.
#pragma once
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "function/config.h"
#include "vexlon/configReader.h"
#include "vexlon/settings.h"

struct LoadedConfig {
    DeviceConfig cfg;
    ConfigFindings findings;          // when collected
    std::vector<std::string> lines;   // the findings as findingText gives them
    std::string err;                  // standard error, when the findings are printed
};

// Collect: the findings come back in `findings` and `lines`; Print: the
// reader writes them on standard error, which comes back in `err`.
enum class Findings { Collect, Print };

inline LoadedConfig loadConfigText(const std::string& text, Findings how = Findings::Collect) {
    LoadedConfig l;
    setDefaultConfig(l.cfg);
    FILE* in = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
    EXPECT_NE(in, nullptr);
    if (!in) return l;
    if (how == Findings::Print) {
        testing::internal::CaptureStderr();
        loadConfigStream(in, l.cfg);
        l.err = testing::internal::GetCapturedStderr();
    } else {
        loadConfigStream(in, l.cfg, &l.findings);
        for (const ConfigFinding& f : l.findings) l.lines.push_back(findingText(f));
    }
    fclose(in);
    return l;
}
