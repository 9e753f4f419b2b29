// The command line: what the program is asked to do.
#pragma once
#include <string>

struct Options {
    enum Mode { Run, Help, Version, Check, Status } mode = Run;
    bool offline = false;  // --check without asking any peer
    bool json = false;     // --status as the file stands
    std::string config;    // --config FILE / -c FILE: the settings file; empty for the usual one
    std::string fault;     // a usage error; empty when the command line is sound
};

Options parseOptions(int argc, const char* const* argv);

// Carries out every mode but Run, which reads nothing and starts nothing
// here: returns -1 for Run, otherwise the exit status (2 for a usage error).
int runOptions(const Options& options);

// The usage text printed by --help.
extern const char* const kUsage;
