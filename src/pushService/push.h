// What one FCM push to one phone is made of: its sequence numbers, the
// message and its address, and the sink of FCM's reply. Every push is sent by
// the push worker (pushService/pushWorker.h).
#pragma once
#include <curl/curl.h>

#include <atomic>
#include <cstddef>
#include <string>

extern std::atomic<int> statici;  // next push sequence number, starts at 98
extern std::atomic<int> oldNoti;  // last number past the duplicate guard, starts at 999

// Hands one push per registered phone to the push worker, carrying the text
// and the number of the caller being handled (pushService/pushWorker.h).
void broadcastNoti(const char* text);
size_t write_push_callback(void* data, size_t size, size_t count, void* dest);

// The FCM message body and send address for one phone, every value escaped.
bool formMessage(CURL* handle, const char* projectId, const char* title, const char* text,
                 const char* phoneToken, const char* callerNumber, std::string& body, std::string& url);
