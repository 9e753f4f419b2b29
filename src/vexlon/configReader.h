// The reader of config.ini: each line, section and key read into the
// settings over their defaults, with a finding for whatever it ignores or
// reads otherwise than written.
#pragma once
#include <cstdio>

#include "function/config.h"

// Reads path and overrides the settings it names. Exits with status 1 when
// the file cannot be opened. Findings go into findings, or are printed on
// standard error when it is null.
void loadConfig(const char* path, DeviceConfig& cfg, ConfigFindings* findings = nullptr);
// The same, over an already open stream; never exits.
void loadConfigStream(FILE* in, DeviceConfig& cfg, ConfigFindings* findings = nullptr);
