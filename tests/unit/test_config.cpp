// The settings loader: defaults, the INI dialect and its edge cases.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <string>

#include "function/textTools.h"
#include "function/config.h"
#include "vexlon/settings.h"
#include "vexlon/configReader.h"
#include "config_text.h"

namespace {

TEST(ConfigDefaults, EverySettingHasItsDefault) {
    DeviceConfig c = loadConfigText("# only comments\n; and blanks\n\n   \n").cfg;
    EXPECT_EQ(c.scheduleCheckTime, 60);
    EXPECT_EQ(c.internetCheckTime, 20);
    EXPECT_EQ(c.doorOpenTime, 3);
    EXPECT_STREQ(c.tel, "00000001001");
    EXPECT_EQ(c.debug, 0);
    EXPECT_EQ(c.callDelay, 100000);
    EXPECT_EQ(c.connectRetryTime, 10);
    EXPECT_EQ(c.sendCloseDoor, 0);
    EXPECT_STREQ(c.mac, "FF");
    EXPECT_STREQ(c.serverUrl, "https://cid.invalid/CID/");
    EXPECT_STREQ(c.addressFile, "https://cid.invalid/CID/serveradd.txt");
    EXPECT_STREQ(c.form, "r7=8514&n6=71354963943");
    EXPECT_STREQ(c.serverIp, "127.0.0.1");
    EXPECT_EQ(c.serverPort, 7891);
    EXPECT_STREQ(c.httpCa, "");
    EXPECT_EQ(c.httpTimeout, 30);
    EXPECT_STREQ(c.pushAccount, "service-account.json");
    EXPECT_STREQ(c.tokenUrl, "https://oauth2.googleapis.com/token");
    EXPECT_STREQ(c.fcmUrl, "https://fcm.googleapis.com");
    EXPECT_STREQ(c.probeHost, "www.google.com");
    EXPECT_EQ(c.probePort, 80);
    EXPECT_STREQ(c.publicIpUrl, "https://api.ipify.org");
    EXPECT_STREQ(c.gpioChip, "auto");
    EXPECT_STREQ(c.usbPort, "/dev/ttyUSB0");
    EXPECT_STREQ(c.bluetoothPort, "/dev/rfcomm0");
}

// Loading the sample over the defaults must change nothing. A setting absent from the sample
// passes as well, since its default stays in place; only a differing value is caught.
TEST(ConfigDefaults, SampleFileHoldsTheDefaults) {
    DeviceConfig fromFile;
    setDefaultConfig(fromFile);
    loadConfig(VEXLON_SOURCE_DIR "/config/config.ini", fromFile);
    DeviceConfig defaults;
    setDefaultConfig(defaults);
    // This compares raw bytes, including those after each string's terminator, so two texts that
    // read alike can still differ here.
    EXPECT_EQ(0, memcmp(&fromFile, &defaults, sizeof defaults));
}

struct IntCase {
    const char* name;
    const char* text;
    // A pointer to member lets one test body check whichever int setting the row names.
    int DeviceConfig::*field;
    int expected;
};

class ConfigInt : public ::testing::TestWithParam<IntCase> {};

TEST_P(ConfigInt, Value) {
    const IntCase& c = GetParam();
    DeviceConfig cfg = loadConfigText(c.text).cfg;
    EXPECT_EQ(cfg.*(c.field), c.expected) << c.text;
}

// Rows that expect the default (3 for doorOpenTime, 60 for scheduleCheckTime) show that a line was
// ignored; the others use a value unlike the default to show it was read. An empty value keeps 3,
// while "abc" is stored as 0. sameKeyLeavesOther writes 61 because 60 would hide a leak into
// scheduleCheckTime. The lambda turns each row's name into the test name, so names must be unique
// and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Table, ConfigInt,
    ::testing::Values(
        IntCase{"plain", "[DOOROPENTIME]\nsec=45\n", &DeviceConfig::doorOpenTime, 45},
        IntCase{"blanksAroundEq", "[DOOROPENTIME]\nsec = 45 seconds\n", &DeviceConfig::doorOpenTime, 45},
        IntCase{"trailingLetters", "[DOOROPENTIME]\nsec=45s\n", &DeviceConfig::doorOpenTime, 45},
        IntCase{"notNumber", "[DOOROPENTIME]\nsec=abc\n", &DeviceConfig::doorOpenTime, 0},
        IntCase{"emptyValueKeeps", "[DOOROPENTIME]\nsec=\n", &DeviceConfig::doorOpenTime, 3},
        IntCase{"blankValueKeeps", "[DOOROPENTIME]\nsec=   \t\n", &DeviceConfig::doorOpenTime, 3},
        IntCase{"negative", "[DOOROPENTIME]\nsec=-5\n", &DeviceConfig::doorOpenTime, -5},
        IntCase{"plusSign", "[DOOROPENTIME]\nsec=+7\n", &DeviceConfig::doorOpenTime, 7},
        IntCase{"saturatesHigh", "[DOOROPENTIME]\nsec=99999999999999999999\n", &DeviceConfig::doorOpenTime, INT_MAX},
        IntCase{"saturatesLow", "[DOOROPENTIME]\nsec=-99999999999\n", &DeviceConfig::doorOpenTime, INT_MIN},
        IntCase{"indentedKeyIgnored", "[DOOROPENTIME]\n  sec=5\n", &DeviceConfig::doorOpenTime, 3},
        IntCase{"indentedCommentIsNot", "[DOOROPENTIME]\n #x\nsec=8\n", &DeviceConfig::doorOpenTime, 8},
        IntCase{"crlf", "[DOOROPENTIME]\r\nsec=9\r\n", &DeviceConfig::doorOpenTime, 9},
        IntCase{"sameKeyOtherSection", "[CONNECTRETRYTIME]\nsec=60\n", &DeviceConfig::connectRetryTime, 60},
        IntCase{"sameKeyLeavesOther", "[CONNECTRETRYTIME]\nsec=61\n", &DeviceConfig::scheduleCheckTime, 60},
        IntCase{"laterLineWins", "[DOOROPENTIME]\nsec=4\nsec=6\n", &DeviceConfig::doorOpenTime, 6},
        IntCase{"beforeAnySection", "sec=5\n[DOOROPENTIME]\n", &DeviceConfig::doorOpenTime, 3},
        IntCase{"emptyBracketsKeepSection", "[DOOROPENTIME]\n[]\nsec=11\n", &DeviceConfig::doorOpenTime, 11},
        IntCase{"loneBracketKeepsSection", "[DOOROPENTIME]\n[\nsec=12\n", &DeviceConfig::doorOpenTime, 12},
        IntCase{"textAfterBracketIgnored", "[DOOROPENTIME] trailing\nsec=13\n", &DeviceConfig::doorOpenTime, 13},
        IntCase{"sectionCaseMatters", "[doorOpenTime]\nsec=14\n", &DeviceConfig::doorOpenTime, 3},
        IntCase{"keyStartsWithEq", "[DOOROPENTIME]\n=5\n", &DeviceConfig::doorOpenTime, 3},
        IntCase{"noEq", "[DOOROPENTIME]\nsec 5\n", &DeviceConfig::doorOpenTime, 3},
        IntCase{"debugTrue", "[SYSTEM]\ndebug=true\n", &DeviceConfig::debug, 1},
        IntCase{"debugOne", "[SYSTEM]\ndebug=1\n", &DeviceConfig::debug, 1},
        IntCase{"debugUpperCase", "[SYSTEM]\ndebug=TRUE\n", &DeviceConfig::debug, 0},
        IntCase{"debugYes", "[SYSTEM]\ndebug=yes\n", &DeviceConfig::debug, 0},
        IntCase{"callDelay", "[CALLDELAY]\ncallDelay=5000\n", &DeviceConfig::callDelay, 5000},
        IntCase{"sendCloseDoor", "[SENDCLOSEDOOR]\nvalue=2\n", &DeviceConfig::sendCloseDoor, 2},
        IntCase{"serverPort", "[SERVER]\nport=17891\n", &DeviceConfig::serverPort, 17891},
        IntCase{"httpTimeout", "[HTTP]\ntimeout=0\n", &DeviceConfig::httpTimeout, 0},
        IntCase{"probePort", "[NETWORK]\nprobePort=8080\n", &DeviceConfig::probePort, 8080}),
    [](const auto& tp) { return std::string(tp.param.name); });

TEST(ConfigText, CutsAndSections) {
    DeviceConfig c = loadConfigText("[TEL]\ntel=123456789012345\n[TESTBLUE]\nmac=00:11:22:33:44:55\n").cfg;
    EXPECT_STREQ(c.tel, "1234567890123");  // first 13 characters
    EXPECT_STREQ(c.mac, "00:11:22:33:44:55");

    c = loadConfigText("[TESTBLUE]\nmac=0123456789ABCDEFGHIJ\n").cfg;
    EXPECT_STREQ(c.mac, "0123456789ABCDEFGH");  // first 18

    c = loadConfigText("[ TEL ]\ntel=555\n").cfg;
    EXPECT_STREQ(c.tel, "00000001001");  // blanks inside the brackets are part of the name

    c = loadConfigText("[TEL]\ntel=12\n[TEL]\ntel=7\n").cfg;
    EXPECT_STREQ(c.tel, "7");  // a shorter value replaces the whole text
}

TEST(ConfigText, NewSettings) {
    DeviceConfig c = loadConfigText(
        "[SERVER]\nurl=https://127.0.0.1:8443/CID/\naddressFile=https://127.0.0.1:8443/CID/serveradd.txt\n"
        "form=r7=1&n6=2\nip=10.0.0.9\n[HTTP]\nca=/tmp/ca.pem\n[PUSH]\naccount=/etc/sa.json\n"
        "tokenUrl=https://127.0.0.1:9/token\nfcmUrl=https://127.0.0.1:9\n[NETWORK]\nprobeHost=localhost\n"
        "publicIpUrl=https://127.0.0.1:7/\n[GPIO]\nchip=gpiochip0\n[CID]\nusbPort=/tmp/tty1\nbluetoothPort=/tmp/tty2\n").cfg;
    EXPECT_STREQ(c.serverUrl, "https://127.0.0.1:8443/CID/");
    EXPECT_STREQ(c.addressFile, "https://127.0.0.1:8443/CID/serveradd.txt");
    EXPECT_STREQ(c.form, "r7=1&n6=2");  // only the first "=" ends the key
    EXPECT_STREQ(c.serverIp, "10.0.0.9");
    EXPECT_STREQ(c.httpCa, "/tmp/ca.pem");
    EXPECT_STREQ(c.pushAccount, "/etc/sa.json");
    EXPECT_STREQ(c.tokenUrl, "https://127.0.0.1:9/token");
    EXPECT_STREQ(c.fcmUrl, "https://127.0.0.1:9");
    EXPECT_STREQ(c.probeHost, "localhost");
    EXPECT_STREQ(c.publicIpUrl, "https://127.0.0.1:7/");
    EXPECT_STREQ(c.gpioChip, "gpiochip0");
    EXPECT_STREQ(c.usbPort, "/tmp/tty1");
    EXPECT_STREQ(c.bluetoothPort, "/tmp/tty2");
}

TEST(ConfigText, ValueCutAt63AndKeyLimit) {
    std::string longValue(80, 'x');
    DeviceConfig c = loadConfigText("[SERVER]\nurl=" + longValue + "\n").cfg;
    EXPECT_EQ(std::string(c.serverUrl), std::string(63, 'x'));

    std::string key31(31, 'k'), key32(32, 'k');
    // Keys of 31 characters are read (and match nothing); 32 are skipped. Neither disturbs the rest.
    c = loadConfigText("[DOOROPENTIME]\n" + key31 + "=1\n" + key32 + "=2\nsec=21\n").cfg;
    EXPECT_EQ(c.doorOpenTime, 21);
}

// Lines of any length are read whole. A comment stays a comment however long
// it is; any other line longer than 127 characters is told and ignored whole,
// so no tail of it is ever taken as a setting.
struct LongLineCase {
    const char* name;
    bool comment;   // a comment line, else a key line "sec=45 xxx..."
    // The same length is used for "\n" and "\r\n", so a carriage return must not be counted. A key
    // line needs at least 7, the size of its fixed start, which is subtracted from it.
    size_t length;  // characters before the line end
    int doorOpenTime;
    const char* finding;  // the one finding expected on line 2, "" for none
};

class ConfigLongLine : public ::testing::TestWithParam<LongLineCase> {};

TEST_P(ConfigLongLine, ReadWholeOrIgnoredWhole) {
    const LongLineCase& c = GetParam();
    std::string line;
    if (c.comment) {
        // From its 128th character on, the comment holds what once set the value.
        line = "#" + std::string(126, 'p') + "sec=600";
        line += std::string(c.length > line.size() ? c.length - line.size() : 0, 'q');
    } else {
        line = "sec=45 " + std::string(c.length - 7, 'x');
    }
    line.resize(c.length);
    for (const char* end : {"\n", "\r\n"}) {
        const LoadedConfig l =
            loadConfigText("[DOOROPENTIME]" + std::string(end) + line + end + "[TEL]" + end + "tel=0105" + end);
        const DeviceConfig& cfg = l.cfg;
        const ConfigFindings& findings = l.findings;
        EXPECT_EQ(cfg.doorOpenTime, c.doorOpenTime) << c.length;
        EXPECT_STREQ(cfg.tel, "0105");  // the line after is read as it stands
        if (c.finding[0] == '\0') {
            EXPECT_TRUE(findings.empty()) << (findings.empty() ? "" : findingText(findings[0]));
        } else {
            ASSERT_EQ(findings.size(), 1u) << (findings.empty() ? "" : findingText(findings.back()));
            EXPECT_EQ(findingText(findings[0]), c.finding);
        }
    }
}

// The limit lies between 127 and 128. At 127 the key line is still read: 45 is stored, and the 120
// characters after "sec=45 " are told as dropped. At 128 nothing is stored, so the default 3
// stays. Comments give no finding at either length; had the tail of the 4000 one been read as a
// setting, the value would be 600.
INSTANTIATE_TEST_SUITE_P(
    Table, ConfigLongLine,
    ::testing::Values(
        LongLineCase{"comment127", true, 127, 3, ""},
        LongLineCase{"comment128", true, 128, 3, ""},
        LongLineCase{"comment129", true, 129, 3, ""},
        LongLineCase{"comment4000", true, 4000, 3, ""},
        LongLineCase{"value127", false, 127, 45,
                     "error: config.ini line 2: [DOOROPENTIME] sec=45 is followed by \""
                     "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
                     "xxxxxxxxxxxxxxxxxx\", which is dropped"},
        LongLineCase{"value128", false, 128, 3,
                     "error: config.ini line 2: line of 128 characters, longer than a setting can be (127 at most); "
                     "ignored whole"},
        LongLineCase{"value129", false, 129, 3,
                     "error: config.ini line 2: line of 129 characters, longer than a setting can be (127 at most); "
                     "ignored whole"},
        LongLineCase{"value4000", false, 4000, 3,
                     "error: config.ini line 2: line of 4000 characters, longer than a setting can be (127 at most); "
                     "ignored whole"}),
    [](const auto& tp) { return std::string(tp.param.name); });

TEST(ConfigText, TrailingBlanksDoNotMakeALineTooLong) {
    const LoadedConfig l = loadConfigText("[DOOROPENTIME]\nsec=9" + std::string(300, ' ') + "\t\r\n");
    EXPECT_EQ(l.cfg.doorOpenTime, 9);
    EXPECT_TRUE(l.findings.empty());
}

TEST(ConfigText, SectionNameCutAt31MatchesNothing) {
    DeviceConfig c = loadConfigText("[SCHEDULECHECKTIMESCHEDULECHECKTIME]\nsec=5\n").cfg;
    EXPECT_EQ(c.scheduleCheckTime, 60);
}

TEST(TextTools, TrimAndCuts) {
    // trim works in place, so it needs a writable array. It removes blanks and line ends from the
    // end only; the leading blanks stay.
    char a[] = "  value \t\r\n";
    trim(a);
    EXPECT_STREQ(a, "  value");
    // With nothing but blanks, trimming has to stop at the start of the text and leave it empty.
    char b[] = " \t\r\n";
    trim(b);
    EXPECT_STREQ(b, "");

    // Six bytes hold five characters and the terminator: "abc" and "defgh" join to "abcde", and
    // "12-3456" is cut to "12-34". copyCut takes a null source as empty text.
    char out[6];
    EXPECT_STREQ(stradd(out, sizeof out, "abc", "defgh"), "abcde");
    EXPECT_STREQ(copyCut(out, sizeof out, nullptr), "");
    formatCut(out, sizeof out, "%d-%s", 12, "3456");
    EXPECT_STREQ(out, "12-34");
}

}  // namespace
