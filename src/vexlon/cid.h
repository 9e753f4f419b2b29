// Caller-ID line: port set-up and the reader thread. The reader assembles
// frames (vexlon/cidFrame.h) and hands accepted numbers to the main loop
// through the caller slot (function/callerSlot.h).
#pragma once
#include <cstddef>
#include <cstdint>

#include "function/callerSlot.h"
#include "vexlon/cidFrame.h"

extern int fd;  // caller-ID port, -1 when not open

int initCID();
void* threadOnCall(void*);

// Port path chosen by the length of mac (17 selects the Bluetooth port).
bool usesBluetooth(const char* mac);

// Waits between attempts to bind a lost Bluetooth port again: 1 s after the
// loss, then twice the previous wait, at most 60 s. attempt counts from 0.
int64_t rebindDelayMicros(int attempt);
