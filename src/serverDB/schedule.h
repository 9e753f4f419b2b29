// Schedule check and the door state it owns.
#pragma once
#include <atomic>

extern std::atomic<int> status;
extern std::atomic<int> oldStatus;
extern std::atomic<unsigned char> bNow;
extern std::atomic<unsigned char> bSchedule;
extern std::atomic<int> iLastMsg;
extern std::atomic<int> iSendcount;
// The plan that bSchedule stands for: 3 weekly plan, 4 one-day plan.
extern std::atomic<int> schedulePlan;

void checkSchedule();
void parseXMLResponseSch(const char* reply);
void SendNoti(const char* text, int kind);
