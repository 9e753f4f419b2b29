// What the settings reader tells about config.ini as installers write it, and
// what it uses instead; the nearest-name search behind "nearest known".
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "function/config.h"
#include "vexlon/settings.h"
#include "vexlon/configReader.h"
#include "config_text.h"

namespace {

struct FindingCase {
    const char* name;
    const char* text;
    std::vector<std::string> told;
    int DeviceConfig::*field;  // null when no number is looked at
    int value;
};

class ConfigFindingsTable : public ::testing::TestWithParam<FindingCase> {};

TEST_P(ConfigFindingsTable, ToldAndUsed) {
    const FindingCase& c = GetParam();
    const LoadedConfig r = loadConfigText(c.text);
    EXPECT_EQ(r.lines, c.told);
    if (c.field) {
        EXPECT_EQ(r.cfg.*c.field, c.value);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ConfigFindingsTable,
    ::testing::Values(
        FindingCase{"misspeltKey", "[SERVER]\nulr=https://a.example/CID/\n",
                    {"error: config.ini line 2: unknown key \"ulr\" in [SERVER] (nearest known: \"url\"); ignored"},
                    nullptr, 0},
        FindingCase{"misspeltSection", "[SEVER]\nurl=https://a.example/CID/\nip=10.0.0.1\n\n[TEL]\ntel=1\n",
                    {"error: config.ini line 1: unknown section [SEVER] (nearest known: [SERVER]); its 2 settings are "
                     "ignored"},
                    nullptr, 0},
        FindingCase{"keyOfAnotherSection", "[PUSH]\nadressFile=https://a.example/a.txt\n",
                    {"error: config.ini line 2: unknown key \"adressFile\" in [PUSH] (nearest known: \"addressFile\" "
                     "in [SERVER]); ignored"},
                    nullptr, 0},
        FindingCase{"sameKeyWrongSection", "[SERVER]\nsec=5\n",
                    {"error: config.ini line 2: unknown key \"sec\" in [SERVER]: \"sec\" belongs in "
                     "[SCHEDULECHECKTIME], [INTERNETCHECKTIME], [DOOROPENTIME], [CONNECTRETRYTIME]; ignored"},
                    nullptr, 0},
        FindingCase{"sectionCase", "[doorOpenTime]\nsec=9\n",
                    {"error: config.ini line 1: unknown section [doorOpenTime] (nearest known: [DOOROPENTIME]); its 1 "
                     "setting is ignored"},
                    &DeviceConfig::doorOpenTime, 3},
        FindingCase{"byteOrderMark", "\xEF\xBB\xBF[DOOROPENTIME]\nsec=9\n[TEL]\ntel=5\n",
                    {"error: config.ini line 1: the line begins with a byte-order mark (bytes EF BB BF), so "
                     "\"[DOOROPENTIME]\" is not read as a section line; its 1 setting is ignored; save config.ini "
                     "without the mark"},
                    &DeviceConfig::doorOpenTime, 3},
        FindingCase{"beforeAnySection", "sec=5\n[DOOROPENTIME]\n",
                    {"error: config.ini line 1: setting \"sec\" comes before any section line; ignored"},
                    &DeviceConfig::doorOpenTime, 3},
        FindingCase{"quotedInterval", "[SCHEDULECHECKTIME]\nsec=\"30\"\n",
                    {"error: config.ini line 2: [SCHEDULECHECKTIME] sec=\"30\" is quoted; write it without quotes; "
                     "60 s (the default) is used"},
                    &DeviceConfig::scheduleCheckTime, 60},
        FindingCase{"wordInterval", "[CONNECTRETRYTIME]\nsec=often\n",
                    {"error: config.ini line 2: [CONNECTRETRYTIME] sec=often is not a whole number; 10 s (the "
                     "default) is used"},
                    &DeviceConfig::connectRetryTime, 10},
        FindingCase{"cutInterval", "[INTERNETCHECKTIME]\nsec=60s\n",
                    {"error: config.ini line 2: [INTERNETCHECKTIME] sec=60s is not a whole number; 60 s is used"},
                    &DeviceConfig::internetCheckTime, 60},
        FindingCase{"zeroInterval", "[SCHEDULECHECKTIME]\nsec=0\n",
                    {"warning: config.ini line 2: [SCHEDULECHECKTIME] sec=0 is below 1 s; 1 s is used"},
                    &DeviceConfig::scheduleCheckTime, 1},
        FindingCase{"negativeInterval", "[INTERNETCHECKTIME]\nsec=-20\n",
                    {"warning: config.ini line 2: [INTERNETCHECKTIME] sec=-20 is below 1 s; 1 s is used"},
                    &DeviceConfig::internetCheckTime, 1},
        FindingCase{"quotedZeroInterval", "[INTERNETCHECKTIME]\nsec='0'\n",
                    {"error: config.ini line 2: [INTERNETCHECKTIME] sec='0' is quoted; write it without quotes; "
                     "20 s (the default) is used"},
                    &DeviceConfig::internetCheckTime, 20},
        FindingCase{"goodInterval", "[SCHEDULECHECKTIME]\nsec=1\n", {}, &DeviceConfig::scheduleCheckTime, 1},
        FindingCase{"quotedPlainNumber", "[DOOROPENTIME]\nsec=\"5\"\n",
                    {"error: config.ini line 2: [DOOROPENTIME] sec=\"5\" is quoted; write it without quotes; 0 is "
                     "used"},
                    &DeviceConfig::doorOpenTime, 0},
        FindingCase{"fraction", "[HTTP]\ntimeout=2.5\n",
                    {"error: config.ini line 2: [HTTP] timeout=2.5 is not a whole number; 2 is used"},
                    &DeviceConfig::httpTimeout, 2},
        FindingCase{"outOfRange", "[OUTBOX]\nmax=99999999999\n",
                    {"error: config.ini line 2: [OUTBOX] max=99999999999 is out of range; 2147483647 is used"},
                    &DeviceConfig::outboxMax, 2147483647},
        FindingCase{"droppedWords", "[DOOROPENTIME]\nsec = 45 seconds\n",
                    {"error: config.ini line 2: [DOOROPENTIME] sec=45 is followed by \"seconds\", which is dropped"},
                    &DeviceConfig::doorOpenTime, 45},
        FindingCase{"indentedKey", "[DOOROPENTIME]\n  sec=5\n",
                    {"error: config.ini line 2: \"  sec=5\" is indented; a setting begins in the first column, so "
                     "the line is ignored"},
                    &DeviceConfig::doorOpenTime, 3},
        FindingCase{"indentedComment", "[DOOROPENTIME]\n  # sec=5\n",
                    {"warning: config.ini line 2: an indented comment: only # or ; in the first column starts a "
                     "comment; the line is ignored"},
                    &DeviceConfig::doorOpenTime, 3},
        FindingCase{"noEquals", "[DOOROPENTIME]\nsec 5\n",
                    {"error: config.ini line 2: \"sec 5\" is not a section, a setting or a comment; ignored"},
                    &DeviceConfig::doorOpenTime, 3},
        FindingCase{"emptyValue", "[DOOROPENTIME]\nsec=\n",
                    {"warning: config.ini line 2: [DOOROPENTIME] sec has no value; ignored"},
                    &DeviceConfig::doorOpenTime, 3},
        FindingCase{"emptySectionName", "[DOOROPENTIME]\n[]\nsec=4\n",
                    {"warning: config.ini line 2: \"[]\" names no section; the settings after it stay in "
                     "[DOOROPENTIME]"},
                    &DeviceConfig::doorOpenTime, 4},
        FindingCase{"flagWord", "[SYSTEM]\ndebug=TRUE\n",
                    {"warning: config.ini line 2: [SYSTEM] debug=TRUE is neither true nor 1; false is used"},
                    &DeviceConfig::debug, 0},
        FindingCase{"switchTwo", "[SENDCLOSEDOOR]\nvalue=2\n",
                    {"warning: config.ini line 2: [SENDCLOSEDOOR] value=2: only 1 turns it on; it is off"},
                    &DeviceConfig::sendCloseDoor, 2},
        FindingCase{"linkPortZero", "[SERVER]\nport=0\n",
                    {"error: config.ini line 2: [SERVER] port=0 is not a port (1-65535); the server link cannot "
                     "connect"},
                    &DeviceConfig::serverPort, 0},
        FindingCase{"quotedText", "[SERVER]\nip=\"10.0.0.1\"\n",
                    {"error: config.ini line 2: [SERVER] ip=\"10.0.0.1\" is quoted; the quotes become part of the "
                     "value"},
                    nullptr, 0},
        FindingCase{"keyTwice", "[DOOROPENTIME]\nsec=5\n[TEL]\ntel=1\n[DOOROPENTIME]\nsec=7 \n",
                    {"warning: config.ini line 6: [DOOROPENTIME] sec is given twice, on line 2 and on line 6; the "
                     "later value \"7\" is used"},
                    &DeviceConfig::doorOpenTime, 7},
        FindingCase{"keyThreeTimes", "[DOOROPENTIME]\nsec=5\nsec=6\nsec=7\n",
                    {"warning: config.ini line 3: [DOOROPENTIME] sec is given twice, on line 2 and on line 3; the "
                     "later value \"6\" is used",
                     "warning: config.ini line 4: [DOOROPENTIME] sec is given twice, on line 3 and on line 4; the "
                     "later value \"7\" is used"},
                    &DeviceConfig::doorOpenTime, 7},
        FindingCase{"sameKeyOtherSectionsIsNoRepeat", "[DOOROPENTIME]\nsec=5\n[SCHEDULECHECKTIME]\nsec=30\n",
                    {}, &DeviceConfig::doorOpenTime, 5},
        FindingCase{"emptyRepeatIsIgnoredNotUsed", "[DOOROPENTIME]\nsec=5\nsec=\n",
                    {"warning: config.ini line 3: [DOOROPENTIME] sec has no value; ignored"},
                    &DeviceConfig::doorOpenTime, 5},
        FindingCase{"baseWithoutSlash", "[SERVER]\nurl=https://a.example/CID\n",
                    {"warning: config.ini line 2: [SERVER] url=https://a.example/CID does not end in /, so every "
                     "request goes to https://a.example/CIDschedule.asp and the like; write https://a.example/CID/"},
                    nullptr, 0},
        FindingCase{"baseWithSlash", "[SERVER]\nurl=https://a.example/CID/\n", {}, nullptr, 0},
        FindingCase{"knownNamesSayNothing",
                    "# comment\n; comment\n[SCHEDULECHECKTIME]\nsec=60\n[SYSTEM]\ndebug=false\n[TEL]\ntel=01012345678\n",
                    {}, &DeviceConfig::scheduleCheckTime, 60}),
    [](const auto& tp) { return std::string(tp.param.name); });

TEST(ConfigFindings, SampleFileHasNone) {
    DeviceConfig cfg;
    setDefaultConfig(cfg);
    ConfigFindings findings;
    loadConfig(VEXLON_SOURCE_DIR "/config/config.ini", cfg, &findings);
    for (const ConfigFinding& f : findings) ADD_FAILURE() << findingText(f);
}

TEST(ConfigFindings, PrintedOnStandardErrorWithoutAList) {
    const LoadedConfig l = loadConfigText("[SEVER]\nip=1\n[SCHEDULECHECKTIME]\nsec=abc\n", Findings::Print);
    EXPECT_EQ(l.err,
              "error: config.ini line 1: unknown section [SEVER] (nearest known: [SERVER]); its 1 setting is ignored\n"
              "error: config.ini line 4: [SCHEDULECHECKTIME] sec=abc is not a whole number; 60 s (the default) is "
              "used\n");
    EXPECT_EQ(l.cfg.scheduleCheckTime, 60);
}

struct DistanceCase {
    const char* a;
    const char* b;
    size_t distance;
};

TEST(NearestName, EditDistance) {
    const DistanceCase cases[] = {
        {"url", "url", 0},      {"ulr", "url", 1},  // a swap of neighbours is one edit
        {"SEVER", "SERVER", 1}, {"server", "SERVER", 0},  // case does not count
        {"adressFile", "addressFile", 1}, {"", "tel", 3}, {"tel", "", 3},
        {"kitten", "sitting", 3}, {"ca", "abc", 3},
    };
    for (const DistanceCase& c : cases) EXPECT_EQ(editDistance(c.a, c.b), c.distance) << c.a << " / " << c.b;
}

TEST(NearestName, PicksTheClosestAndTheFirstOfEqualOnes) {
    const char* const keys[] = {"url", "addressFile", "form", "ip", "port"};
    EXPECT_STREQ(nearestName("ulr", keys, 5), "url");
    EXPECT_STREQ(nearestName("adresFile", keys, 5), "addressFile");
    EXPECT_STREQ(nearestName("prot", keys, 5), "port");
    EXPECT_STREQ(nearestName("xx", keys, 5), "ip");  // 2 edits, url 3
    const char* const tied[] = {"ab", "ba"};
    EXPECT_STREQ(nearestName("aa", tied, 2), "ab");
    EXPECT_EQ(nearestName("x", keys, 0), nullptr);
}

}  // namespace
