// FCM push sender.
#pragma once
#include <atomic>
#include <cstddef>

extern std::atomic<int> statici;  // next push sequence number, starts at 98
extern std::atomic<int> oldNoti;  // last number past the duplicate guard, starts at 999

int notipush(const char* text, int seq, const char* token, const char* callerNumber);
void broadcastNoti(const char* text);
size_t write_push_callback(void* data, size_t size, size_t count, void* dest);
