// Settings that would disable a safeguard are told at start and replaced:
// a probe port that is not one, and a caller-ID poll delay that would spin.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "function/config.h"
#include "vexlon/settings.h"
#include "vexlon/configReader.h"
#include "config_text.h"

namespace {

struct CheckCase {
    const char* name;
    const char* text;
    int DeviceConfig::*field;
    int value;
    const char* message;  // "" when nothing is told
};

class ConfigChecks : public ::testing::TestWithParam<CheckCase> {};

TEST_P(ConfigChecks, ValueAndMessage) {
    const CheckCase& c = GetParam();
    const LoadedConfig l = loadConfigText(c.text, Findings::Print);
    EXPECT_EQ(l.cfg.*c.field, c.value);
    EXPECT_EQ(l.err, c.message);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ConfigChecks,
    ::testing::Values(
        CheckCase{"portWord", "[NETWORK]\nprobePort=eighty\n", &DeviceConfig::probePort, 80,
                  "warning: config.ini line 2: [NETWORK] probePort=eighty is not a port (1-65535): 80 is used\n"},
        CheckCase{"portZero", "[NETWORK]\nprobePort=0\n", &DeviceConfig::probePort, 80,
                  "warning: config.ini line 2: [NETWORK] probePort=0 is not a port (1-65535): 80 is used\n"},
        CheckCase{"portNegative", "[NETWORK]\nprobePort=-1\n", &DeviceConfig::probePort, 80,
                  "warning: config.ini line 2: [NETWORK] probePort=-1 is not a port (1-65535): 80 is used\n"},
        CheckCase{"portTooHigh", "[NETWORK]\nprobePort=65536\n", &DeviceConfig::probePort, 80,
                  "warning: config.ini line 2: [NETWORK] probePort=65536 is not a port (1-65535): 80 is used\n"},
        CheckCase{"portHuge", "[NETWORK]\nprobePort=99999999999999999999\n", &DeviceConfig::probePort, 80,
                  "warning: config.ini line 2: [NETWORK] probePort=99999999999999999999 is not a port (1-65535): 80 is used\n"},
        CheckCase{"portTrailing", "[NETWORK]\nprobePort=80x\n", &DeviceConfig::probePort, 80,
                  "warning: config.ini line 2: [NETWORK] probePort=80x is not a port (1-65535): 80 is used\n"},
        CheckCase{"portLowest", "[NETWORK]\nprobePort=1\n", &DeviceConfig::probePort, 1, ""},
        CheckCase{"portHighest", "[NETWORK]\nprobePort=65535\n", &DeviceConfig::probePort, 65535, ""},
        CheckCase{"portUsual", "[NETWORK]\nprobePort=8080\n", &DeviceConfig::probePort, 8080, ""},
        CheckCase{"portUnset", "[NETWORK]\nprobeHost=127.0.0.1\n", &DeviceConfig::probePort, 80, ""},
        CheckCase{"delayZero", "[CALLDELAY]\ncallDelay=0\n", &DeviceConfig::callDelay, 1000,
                  "warning: config.ini line 2: [CALLDELAY] callDelay=0 is below 1000 microseconds: 1000 is used\n"},
        CheckCase{"delayNegative", "[CALLDELAY]\ncallDelay=-5\n", &DeviceConfig::callDelay, 1000,
                  "warning: config.ini line 2: [CALLDELAY] callDelay=-5 is below 1000 microseconds: 1000 is used\n"},
        CheckCase{"delayWord", "[CALLDELAY]\ncallDelay=fast\n", &DeviceConfig::callDelay, 1000,
                  "warning: config.ini line 2: [CALLDELAY] callDelay=fast is below 1000 microseconds: 1000 is used\n"},
        CheckCase{"delayJustUnder", "[CALLDELAY]\ncallDelay=999\n", &DeviceConfig::callDelay, 1000,
                  "warning: config.ini line 2: [CALLDELAY] callDelay=999 is below 1000 microseconds: 1000 is used\n"},
        CheckCase{"delayShortest", "[CALLDELAY]\ncallDelay=1000\n", &DeviceConfig::callDelay, 1000, ""},
        CheckCase{"delayUsual", "[CALLDELAY]\ncallDelay=20000\n", &DeviceConfig::callDelay, 20000, ""}),
    [](const auto& tp) { return std::string(tp.param.name); });

TEST(ConfigChecks, OtherSettingsOfTheFileStillApply) {
    const LoadedConfig l = loadConfigText(
        "[NETWORK]\nprobeHost=127.0.0.1\nprobePort=eighty\n[CALLDELAY]\ncallDelay=0\n[DOOROPENTIME]\nsec=7\n");
    EXPECT_STREQ(l.cfg.probeHost, "127.0.0.1");
    EXPECT_EQ(l.cfg.probePort, 80);
    EXPECT_EQ(l.cfg.callDelay, 1000);
    EXPECT_EQ(l.cfg.doorOpenTime, 7);
}

}  // namespace
