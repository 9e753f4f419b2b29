// The offline findings about what the settings name, for the check and at
// start, and the host and port a check line names.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "scratch_dir.h"
#include "function/textTools.h"
#include "vexlon/configCheck.h"
#include "vexlon/configReader.h"
#include "vexlon/settings.h"

namespace {

// A port written in the URL wins; without one, https gives 443. The brackets of an IPv6 host are
// kept, and the colons inside them are not taken for the start of a port. Text that is no URL
// comes back unchanged, so a check line can still name it.
TEST(ConfigCheck, HostAndPortOfAUrl) {
    const struct {
        const char* url;
        const char* told;
    } cases[] = {
        {"https://mgmt.example/CID/", "mgmt.example:443"},
        {"https://mgmt.example:8443/CID/serveradd.txt", "mgmt.example:8443"},
        {"http://127.0.0.1:8080/", "127.0.0.1:8080"},
        {"https://oauth2.googleapis.com/token", "oauth2.googleapis.com:443"},
        {"https://[::1]:9/x", "[::1]:9"},
        {"no url at all", "no url at all"},
    };
    for (const auto& c : cases) EXPECT_EQ(hostPortOf(c.url), c.told) << c.url;
}

// Which settings file the check reads, from a working directory of its own
// with a stand-in for the installed file.
TEST(ConfigCheck, TheFileCheckedIsTheOneTheServiceReads) {
    const std::string dir = makeScratchDir("vexlon-target");
    ASSERT_FALSE(dir.empty());
    char was[4096];
    ASSERT_NE(getcwd(was, sizeof was), nullptr);
    const std::string work = dir + "/work", service = dir + "/service", packaged = dir + "/etc.ini";
    ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(service.c_str(), 0755), 0);
    ASSERT_EQ(chdir(work.c_str()), 0);
    const auto write = [](const std::string& path, const char* text) {
        FILE* f = fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs(text, f);
        fclose(f);
    };
    const auto target = [&](const char* given) {
        const CheckTarget t = chooseCheckTarget(given, packaged.c_str(), service.c_str());
        return t.path + "|" + t.directory;
    };
    const std::string installed = packaged + "|" + service;
    // No installed file: config.ini here, whatever it is.
    EXPECT_EQ(target(nullptr), "config.ini|");
    write(packaged, "[TEL]\ntel=1\n");
    // The installed file, with no config.ini here or with the empty mount point.
    EXPECT_EQ(target(nullptr), installed);
    write(work + "/config.ini", "");
    EXPECT_EQ(target(nullptr), installed);
    // A config.ini of its own is checked as it stands.
    write(work + "/config.ini", "[TEL]\ntel=2\n");
    EXPECT_EQ(target(nullptr), "config.ini|");
    // The installed file under its own name (a check run in /etc/vexlon).
    ASSERT_EQ(unlink((work + "/config.ini").c_str()), 0);
    ASSERT_EQ(link(packaged.c_str(), (work + "/config.ini").c_str()), 0);
    EXPECT_EQ(target(nullptr), installed);
    // A file named is read, from here.
    EXPECT_EQ(target("other.ini"), "other.ini|");
    EXPECT_EQ(target("/x/config.ini"), "/x/config.ini|");
    // The name shown is absolute, and tells the installed file behind another name.
    EXPECT_EQ(settingsFileShown("config.ini", packaged.c_str()),
              work + "/config.ini (mounted from " + packaged + ")");
    EXPECT_EQ(settingsFileShown("none.ini", packaged.c_str()), work + "/none.ini");
    EXPECT_EQ(settingsFileBase("/etc/vexlon/site.ini"), "site.ini");
    EXPECT_EQ(settingsFileBase("config.ini"), "config.ini");
    ASSERT_EQ(chdir(was), 0);
    removeScratchDir(dir);
}

// A scratch directory with a readable file and a character device to name.
class OfflineFindings : public ::testing::Test {
protected:
    // A fatal failure here skips the test body. The file needs only to exist and be readable for
    // the tests below, so one line of it is enough.
    void SetUp() override {
        dir_ = makeScratchDir("vexlon-check");
        ASSERT_FALSE(dir_.empty());
        ca_ = dir_ + "/ca.pem";
        FILE* f = fopen(ca_.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs("-----BEGIN CERTIFICATE-----\n", f);
        fclose(f);
        resetConfig();
    }
    // Sound settings: no sample host, a caller-ID port that exists.
    void resetConfig() {
        // The defaults must come first, as they overwrite the whole set, including the three
        // values put in after them.
        setDefaultConfig(cfg_);
        copyCut(cfg_.serverUrl, sizeof cfg_.serverUrl, "https://mgmt.example/CID/");
        copyCut(cfg_.addressFile, sizeof cfg_.addressFile, "https://mgmt.example/CID/serveradd.txt");
        copyCut(cfg_.usbPort, sizeof cfg_.usbPort, "/dev/null");  // a character device
    }
    // This runs even when SetUp stopped early.
    void TearDown() override { removeScratchDir(dir_); }
    // Runs the findings over the current cfg_ and keeps the text of all but the Ok ones, in the
    // order they were added. The tests compare whole lists, so an extra finding or a changed order
    // fails them too.
    std::vector<std::string> told(FindingScope scope) {
        ConfigFindings findings;
        addOfflineFindings(cfg_, findings, scope);
        std::vector<std::string> lines;
        for (const ConfigFinding& f : findings)
            if (f.level != ConfigFinding::Ok) lines.push_back(findingText(f));
        return lines;
    }
    std::string dir_, ca_;
    DeviceConfig cfg_;
};

TEST_F(OfflineFindings, SoundSettingsAtStartSayNothing) {
    // The default is an empty path, so a real file is named here to have an existing one looked
    // at.
    copyCut(cfg_.httpCa, sizeof cfg_.httpCa, ca_.c_str());
    EXPECT_EQ(told(FindingScope::Start), std::vector<std::string>{});
}

TEST_F(OfflineFindings, SampleHostsAreWarnedAbout) {
    setDefaultConfig(cfg_);  // the sample's addresses
    // The default serial port may be absent on the test machine, which would add a finding of its
    // own.
    copyCut(cfg_.usbPort, sizeof cfg_.usbPort, "/dev/null");
    EXPECT_EQ(told(FindingScope::Start),
              (std::vector<std::string>{
                  "warning: [SERVER] url=https://cid.invalid/CID/ is still on the sample's host cid.invalid, which "
                  "never answers",
                  "warning: [SERVER] addressFile=https://cid.invalid/CID/serveradd.txt is still on the sample's host "
                  "cid.invalid, which never answers"}));
}

TEST_F(OfflineFindings, FilesThatAreMissingOrWrong) {
    // Nothing creates this directory, so paths below it fail with "No such file or directory".
    const std::string missing = dir_ + "/missing";
    struct Case {
        const char* name;
        // Selects the setting that receives value; the "mac" rows leave value unused.
        const char* field;  // "ca", "usb", "bt", "mac"
        std::string value;
        // The length decides which port is looked at: 17 characters select the Bluetooth port,
        // others the USB port. "FF" stands for no Bluetooth and is not told, while 16 or 12
        // characters are told as an error.
        std::string mac;
        std::string toldLine;
    };
    const Case cases[] = {
        {"caMissing", "ca", missing + "/ca.pem", "FF",
         "error: [HTTP] ca=" + missing + "/ca.pem: No such file or directory; every HTTPS request will fail"},
        {"usbMissing", "usb", missing + "/tty", "FF",
         "error: [CID] usbPort=" + missing + "/tty: No such file or directory; no caller ID is read until the "
         "adapter is plugged in"},
        {"usbNotADevice", "usb", ca_, "FF",
         "error: [CID] usbPort=" + ca_ + " is not a serial device; no caller ID can be read from it"},
        {"bluetoothMissing", "bt", missing + "/rfcomm0", "00:11:22:33:44:55",
         "warning: [CID] bluetoothPort=" + missing + "/rfcomm0: No such file or directory; it appears once rfcomm "
         "binds 00:11:22:33:44:55 at start"},
        {"mac16", "mac", "", "00:11:22:33:44:5",
         "error: [TESTBLUE] mac=00:11:22:33:44:5 has 16 characters; a Bluetooth address has 17, so the USB port "
         "/dev/null is used instead"},
        {"macNotHex", "mac", "", "00:11:22:33:44:5G",
         "error: [TESTBLUE] mac=00:11:22:33:44:5G is not six two-digit hexadecimal numbers joined by colons; "
         "rfcomm cannot bind it"},
        {"macBare12", "mac", "", "001122334455",
         "error: [TESTBLUE] mac=001122334455 has 12 characters; a Bluetooth address has 17, so the USB port "
         "/dev/null is used instead"},
    };
    for (const Case& c : cases) {
        // Each row starts from sound settings, so the one finding expected can come only from what
        // the row changes.
        resetConfig();
        copyCut(cfg_.mac, sizeof cfg_.mac, c.mac.c_str());
        if (std::string(c.field) == "ca") copyCut(cfg_.httpCa, sizeof cfg_.httpCa, c.value.c_str());
        if (std::string(c.field) == "usb") copyCut(cfg_.usbPort, sizeof cfg_.usbPort, c.value.c_str());
        if (std::string(c.field) == "bt") copyCut(cfg_.bluetoothPort, sizeof cfg_.bluetoothPort, c.value.c_str());
        // macNotHex has 17 characters and so selects the Bluetooth port. Naming an existing device
        // there keeps a missing-port warning out of the list.
        if (std::string(c.field) == "mac") copyCut(cfg_.bluetoothPort, sizeof cfg_.bluetoothPort, "/dev/null");
        const std::vector<std::string> want{c.toldLine};
        EXPECT_EQ(told(FindingScope::Start), want) << c.name;
    }
}

TEST_F(OfflineFindings, TheCheckAlsoTellsCleartextAndTheLinkAddress) {
    copyCut(cfg_.tokenUrl, sizeof cfg_.tokenUrl, "http://127.0.0.1:9/token");
    copyCut(cfg_.serverIp, sizeof cfg_.serverIp, "link.example");
    copyCut(cfg_.pushAccount, sizeof cfg_.pushAccount, (dir_ + "/none.json").c_str());
    // At start these are told by the code that uses them; the check tells them itself.
    EXPECT_EQ(told(FindingScope::Start), std::vector<std::string>{});
    // The same settings are run again with the wider scope, so the difference between the two
    // lists comes from the scope alone.
    const std::vector<std::string> check = told(FindingScope::Check);
    const std::vector<std::string> want{
        "error: [PUSH] tokenUrl=http://127.0.0.1:9/token is not an https:// address; nothing is sent to it",
        "error: [SERVER] ip=link.example is not a dotted IPv4 address; the server link cannot connect",
        "error: [PUSH] account=" + dir_ + "/none.json: cannot be opened: No such file or directory; no push can "
        "be sent"};
    // The GPIO chip comes last and depends on the machine; the rest is exact.
    ASSERT_GE(check.size(), want.size());
    // Only the first three findings are compared, which makes their order part of the test: token
    // address, link address, then account file.
    EXPECT_EQ(std::vector<std::string>(check.begin(), check.begin() + want.size()), want);
}

}  // namespace
