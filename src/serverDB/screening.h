// Caller screening.
#pragma once
#include <atomic>

extern std::atomic<int> iBlack;

// Screens the caller at the head of the caller slot; true when a reply came
// and was handled (the door opened or the caller was found barred).
bool checkBlack();
void parseXMLResponseBlack(const char* reply);
