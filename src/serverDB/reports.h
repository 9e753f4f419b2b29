// One-way event reports to the management server.
#pragma once

void pdateVexlonVersion();
void insertCIDLogToServer(const char* event);
// 0 when the server took the report, 1 when not.
int sendDoorStatus(int state);
void UpdateRunTime();
void insertCIDINDATAToServer();
