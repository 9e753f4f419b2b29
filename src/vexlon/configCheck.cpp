// The configuration check that `vexlon --check` runs: reads config.ini,
// gathers the reader's, the offline and (unless offline) the peers' findings,
// prints them one a line and then the count of errors and warnings. The
// findings themselves are in offlineFindings.cpp and peerChecks.cpp.
#include "vexlon/configCheck.h"
#include "vexlon/configReader.h"
#include "vexlon/settings.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "function/runState.h"
#include "vexlon/configCheckInternal.h"

using configcheck::add;

int runConfigCheck(bool offline) {
    ConfigFindings findings;
    setDefaultConfig(config);
    FILE* in = fopen("config.ini", "r");
    if (!in) {
        printf("error: config.ini cannot be opened: %s\n", std::strerror(errno));
        return 1;
    }
    loadConfigStream(in, config, &findings);
    fclose(in);
    if (findings.empty()) add(findings, ConfigFinding::Ok, "config.ini: every section, key and value is known");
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
