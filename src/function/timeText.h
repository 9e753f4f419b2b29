// Date and time texts of the local calendar clock.
#pragma once
#include <ctime>

// Each call reads the clock once. The text functions return a per-thread
// buffer that stays valid until the same thread calls the same function again.
const char* getTodayDateTime();   // "2026-05-29 17:03:09"
const char* getTodayDate();       // "20260529"
int getTimeIndex();               // hour * 6 + minute / 10 + 1
const char* getTodayWeek();       // "FSUN" .. "FSAT", Friday is "FRI"

// The same conversions over a given broken-down local time (used by the above).
void formatDateTime(const struct tm& t, char* out, size_t cap);  // cap 20 in use
void formatDate(const struct tm& t, char* out, size_t cap);      // cap 9 in use
int timeIndexOf(const struct tm& t);
const char* weekNameOf(int wday);

// Local broken-down time of now (re-entrant).
struct tm localNow();
