// Local and public address probes and the internet probe.
#pragma once
#include <ifaddrs.h>

extern char localIP[25];
extern char publicIP[25];

int getLocalIP();      // fills localIP; exits with status 1 when the list cannot be read
int getPublicIP();     // fills publicIP from the [NETWORK] publicIpUrl setting; always 0
int checkInternet();   // 1 when a TCP connection to probeHost:probePort succeeds, else 0

// Picks the last IPv4 entry whose interface is not exactly "lo" into out
// (capacity cap). Leaves out unchanged when none qualifies.
void selectLocalIP(const struct ifaddrs* list, char* out, size_t cap);
