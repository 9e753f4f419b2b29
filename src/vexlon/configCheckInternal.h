// The configuration check: what its offline findings, its questions to the
// peers and its report share beyond configCheck.h.
#pragma once
#include <string>
#include <utility>

#include "function/config.h"

namespace configcheck {

// Adds a finding that concerns no one line of config.ini.
inline void add(ConfigFindings& out, ConfigFinding::Level level, std::string text) {
    out.push_back({level, 0, std::move(text)});
}

// Asks each peer once, in the order the controller meets them: the address
// file, the registry, the link server, the token endpoint and the internet
// probe. The libraries are set up already.
void addPeerFindings(ConfigFindings& out);

}  // namespace configcheck
