// FCM push sender.
#pragma once
#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>

extern std::atomic<int> statici;  // next push sequence number, starts at 98
extern std::atomic<int> oldNoti;  // last number past the duplicate guard, starts at 999

// One push to one phone, sent on the calling thread.
int notipush(const char* text, int seq, const char* token, const char* callerNumber);
// Hands one push per registered phone to the push worker, carrying the text
// and the number of the caller being handled (pushService/pushWorker.h).
void broadcastNoti(const char* text);
size_t write_push_callback(void* data, size_t size, size_t count, void* dest);

// Examines the service-account document once at start-up: names on standard
// error what makes it unusable (never its content), and warns when group or
// others may read it. Pushes report it again only after it has changed.
void checkPushAccount();
// What makes the service-account document at path unusable (never its
// content); empty when a push could use it.
std::string pushAccountFault(const char* path);
// Obtains one access token from [PUSH] tokenUrl with the document of
// [PUSH] account, as a push would, and drops it: empty when that worked,
// otherwise what failed. The pushes' cached token is left alone.
std::string tryAccessToken();

// The clock that ages the cached access token (steady clock by default);
// tests pass their own, null puts the steady clock back.
using PushClock = std::chrono::steady_clock::time_point (*)();
void setPushClock(PushClock clock);
