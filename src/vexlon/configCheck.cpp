// The configuration check that `vexlon --check` runs: reads config.ini,
// gathers the reader's, the offline and (unless offline) the peers' findings,
// prints them one a line and then the count of errors and warnings. The
// findings themselves are in offlineFindings.cpp and peerChecks.cpp.
#include "vexlon/configCheck.h"
#include "vexlon/configReader.h"
#include "vexlon/settings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "function/runState.h"
#include "vexlon/configCheckInternal.h"

using configcheck::add;

namespace {

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

CheckTarget chooseCheckTarget(const char* given, const char* packaged, const char* serviceDirectory) {
    if (given) return {given, ""};
    struct stat local, installed;
    if (stat(packaged, &installed) != 0) return {"config.ini", ""};
    const bool missing = stat("config.ini", &local) != 0;
    if (missing || (S_ISREG(local.st_mode) && local.st_size == 0) || sameFile(local, installed))
        return {packaged, serviceDirectory};
    return {"config.ini", ""};
}

int runConfigCheck(bool offline, const char* given) {
    const CheckTarget target = chooseCheckTarget(given);
    const std::string shown = settingsFileShown(target.path.c_str());
    settingsFileLabel = settingsFileBase(target.path.c_str());
    if (target.directory.empty()) {
        char cwd[4096];
        printf("checking %s (relative paths from %s)\n", shown.c_str(), getcwd(cwd, sizeof cwd) ? cwd : ".");
    } else {
        printf("checking %s (relative paths from %s, the service's working directory)\n", shown.c_str(),
               target.directory.c_str());
    }
    ConfigFindings findings;
    setDefaultConfig(config);
    FILE* in = fopen(target.path.c_str(), "r");
    if (!in) {
        const int err = errno;
        printf("error: %s cannot be opened: %s%s\n", shown.c_str(), std::strerror(err),
               err == EACCES && geteuid() != 0 ? "; check it as root: sudo vexlon --check" : "");
        return 1;
    }
    struct stat st;
    const bool empty = fstat(fileno(in), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0;
    loadConfigStream(in, config, &findings);
    fclose(in);
    std::string why;
    if (empty)
        add(findings, ConfigFinding::Error,
            shown + " is empty: every setting would keep its default, and the controller would ask nobody it knows");
    else if (!readableByService(target.path.c_str(), why))
        add(findings, ConfigFinding::Error,
            shown + ": " + why + "; the service cannot start: make it owner root, group vexlon, mode 0640");
    else if (findings.empty())
        add(findings, ConfigFinding::Ok, settingsFileLabel + ": every section, key and value is known");
    if (!target.directory.empty() && chdir(target.directory.c_str()) != 0)
        add(findings, ConfigFinding::Error,
            "the service's working directory " + target.directory + " cannot be entered (" + std::strerror(errno) +
                "): the files config.ini names by relative paths are looked for here instead");
    addOfflineFindings(config, findings, FindingScope::Check);
    if (!offline) {
        initLibraries();
        configcheck::addPeerFindings(findings);
    }
    int errors = 0, warnings = 0;
    for (const ConfigFinding& f : findings) {
        printf("%s\n", findingText(f).c_str());
        errors += f.level == ConfigFinding::Error;
        warnings += f.level == ConfigFinding::Warning;
    }
    if (errors)
        printf("error: %d error%s, %d warning%s\n", errors, errors == 1 ? "" : "s", warnings, warnings == 1 ? "" : "s");
    else
        printf("ok: no error, %d warning%s%s\n", warnings, warnings == 1 ? "" : "s",
               offline ? " (no peer asked)" : "");
    return errors ? 1 : 0;
}
