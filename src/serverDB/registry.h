// Push-recipient registry loaded at start-up.
#pragma once

struct NotiRegistry {
    char fid[5];
    char tokens[5][256];
    int count;
};

extern NotiRegistry g_result;

void getNoti();
int parseXMLResponseNotification(const char* reply);
