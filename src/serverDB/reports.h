// One-way event reports to the management server.
#pragma once

void pdateVexlonVersion();
void insertCIDLogToServer(const char* event);
int sendDoorStatus(int state);
void UpdateRunTime();
void insertCIDINDATAToServer();
