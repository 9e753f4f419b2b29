// Caller screening.
#pragma once
#include <atomic>

extern std::atomic<int> iBlack;

// Screens the caller at the head of the caller slot; true when a reply came
// and was handled (the door opened or the caller was found barred).
bool checkBlack();
// Handles a screening reply: opens the door or starts the barred caller's
// blink. Every reply decides, one that does not parse too (the door opens).
void parseXMLResponseBlack(const char* reply);
