// The settings file opened and read: a file that cannot be opened stops the
// start with a status that says how to make it readable.
#include "vexlon/configReader.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "function/console.h"
#include "function/status.h"
#include "vexlon/settings.h"

void loadConfig(const char* path, DeviceConfig& cfg, ConfigFindings* findings) {
    FILE* const in = fopen(path, "r");
    if (!in) {
        const int err = errno;
        perrorAt(LOG_ERR, "파일 열기 실패");
        const struct passwd* user = getpwuid(geteuid());
        const std::string who = user ? user->pw_name : "uid " + std::to_string(geteuid());
        statusStartFailed("the settings file " + settingsFileShown(path) + " cannot be read as user " + who + " (" +
                          strerror(err) + "); " +
                          (err == ENOENT ? std::string("put the settings there")
                                         : std::string("make it owner root, group ") + who + ", mode 0640") +
                          ", then check it with: sudo vexlon --check");
        exit(1);
    }
    struct stat st;
    const bool empty = fstat(fileno(in), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0;
    ConfigFindings local;
    ConfigFindings& out = findings ? *findings : local;
    loadConfigStream(in, cfg, &out);
    fclose(in);
    if (empty)
        out.push_back({ConfigFinding::Error, 0,
                       settingsFileShown(path) + " is empty: every setting keeps its default"});
    if (!findings) printFindings(local);
}
