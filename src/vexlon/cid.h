// Caller-ID line: port set-up and the reader thread.
#pragma once
#include <cstddef>

extern int fd;  // caller-ID port, -1 when not open

// Caller number slot, 13 characters and a terminator; empty when the first
// byte is zero. One writer (the reader thread); readers always see a whole number.
void inTelStore(const char* number);
void inTelClear();
bool inTelEmpty();
// Copies the current number into out (capacity at least 14).
void inTelCopy(char* out);

int initCID();
void* threadOnCall(void*);

// Port path chosen by the length of mac (17 selects the Bluetooth port).
bool usesBluetooth(const char* mac);

// One read of n bytes (n may be negative for a failed read) from the port into
// frame, the 16-byte read buffer, zero past the bytes read.
// Returns -1 when the read is dropped (12 bytes or fewer), otherwise 1 when
// a number starting with "010" was taken into number (capacity 14) and 0 when
// the frame was rejected.
int parseCidFrame(const unsigned char* frame, long n, char* number);
