// Caller screening.
#pragma once
#include <atomic>

extern std::atomic<int> iBlack;

void checkBlack();
void parseXMLResponseBlack(const char* reply);
