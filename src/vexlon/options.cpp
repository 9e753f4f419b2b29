#include "vexlon/options.h"

#include <cstdio>
#include <cstring>

#include "vexlon/configCheck.h"
#include "function/runState.h"
#include "vexlon/statusView.h"

const char* const kUsage =
    "Usage: vexlon [option]\n"
    "\n"
    "Door controller. Without an option it runs: it reads config.ini in the\n"
    "working directory, claims the GPIO lines and serves the door until it is\n"
    "stopped.\n"
    "\n"
    "Options:\n"
    "  -c, --config FILE  the settings file to read instead of config.ini in the\n"
    "                     working directory (for the controller and for --check)\n"
    "  --check            check the settings, the files they name, the GPIO chip\n"
    "                     and every peer, claiming and changing nothing; one line\n"
    "                     per finding (ok, warning or error); exit status 1 on an\n"
    "                     error. Without --config it checks config.ini in the\n"
    "                     working directory, or /etc/vexlon/config.ini as the\n"
    "                     installed service reads it, from /var/lib/vexlon\n"
    "  --check --offline  the same without asking any peer\n"
    "  --status           the running controller's status (status.json in\n"
    "                     $RUNTIME_DIRECTORY, else the working directory)\n"
    "  --status --json    status.json as it stands\n"
    "  --version          print the version\n"
    "  -h, --help         print this help\n";

namespace {

// Works on its own copy and keeps a fault already set, so the first one found is the one reported.
Options fault(Options o, const std::string& text) {
    if (o.fault.empty()) o.fault = text;
    return o;
}

}  // namespace

Options parseOptions(int argc, const char* const* argv) {
    Options o;
    bool check = false, status = false, help = false, version = false;
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (std::strcmp(a, "-h") == 0 || std::strcmp(a, "--help") == 0) help = true;
        else if (std::strcmp(a, "--version") == 0) version = true;
        else if (std::strcmp(a, "--check") == 0) check = true;
        else if (std::strcmp(a, "--offline") == 0) o.offline = true;
        else if (std::strcmp(a, "--status") == 0) status = true;
        else if (std::strcmp(a, "--json") == 0) o.json = true;
        else if (std::strcmp(a, "-c") == 0 || std::strcmp(a, "--config") == 0) {
            if (i + 1 >= argc || argv[i + 1][0] == '\0')
                return fault(o, std::string(a) + " needs the settings file to read");
            if (!o.config.empty()) return fault(o, "one settings file at a time");
            o.config = argv[++i];
        } else if (std::strncmp(a, "--config=", 9) == 0) {
            if (a[9] == '\0') return fault(o, "--config needs the settings file to read");
            if (!o.config.empty()) return fault(o, "one settings file at a time");
            o.config = a + 9;
        }
        else if (a[0] == '-') return fault(o, std::string("unknown option '") + a + "'");
        else return fault(o, std::string("unexpected argument '") + a + "'");
    }
    // Help wins over everything else that is sound, as is usual.
    if (help) {
        o.mode = Options::Help;
        return o;
    }
    if (check + status + version > 1) return fault(o, "--check, --status and --version go one at a time");
    if (o.offline && !check) return fault(o, "--offline goes with --check");
    if (o.json && !status) return fault(o, "--json goes with --status");
    if (!o.config.empty() && (status || version)) return fault(o, "--config goes with --check or with no option");
    o.mode = check ? Options::Check : status ? Options::Status : version ? Options::Version : Options::Run;
    return o;
}

int runOptions(const Options& o) {
    if (!o.fault.empty()) {
        std::fprintf(stderr, "vexlon: %s\nTry 'vexlon --help'.\n", o.fault.c_str());
        return 2;
    }
    switch (o.mode) {
        case Options::Run: return -1;
        case Options::Help: std::fputs(kUsage, stdout); return 0;
        case Options::Version: std::printf("vexlon %s\n", kVersion); return 0;
        case Options::Check: return runConfigCheck(o.offline, o.config.empty() ? nullptr : o.config.c_str());
        case Options::Status: return runStatusView(o.json);
    }
    return -1;
}
