/*
 * Keeps waiting caller numbers in a process-wide ring buffer, oldest first, under one mutex. A put
 * fills the slot behind the last number and wakes sleepers; the consumer waits, copies the head
 * out, then removes it by passing the same text back. Every function locks for itself, so state
 * may change between two calls.
 */
#include "function/callerSlot.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "function/textTools.h"

namespace {

struct CallerQueue {
    std::mutex lock;
    std::condition_variable arrived;  // a number was put
    char numbers[kCallerQueueSize][kCallerNumberSize] = {};
    size_t head = 0;   // index of the oldest number
    size_t count = 0;  // numbers waiting
};

// Never destroyed: a door thread still running at exit may read it.
CallerQueue& queue() {
    static CallerQueue* q = new CallerQueue;
    return *q;
}

}  // namespace

bool callerSlotPut(const char* number) {
    if (!number || number[0] == '\0') return false;
    CallerQueue& q = queue();
    std::lock_guard<std::mutex> hold(q.lock);
    if (q.count == kCallerQueueSize) return false;
    // The slot index wraps: with head 6 and 3 waiting, the new number goes to (6 + 3) % 8 = 1.
    copyCut(q.numbers[(q.head + q.count) % kCallerQueueSize], kCallerNumberSize, number);
    ++q.count;
    q.arrived.notify_all();
    return true;
}

bool callerSlotWait(long millis) {
    CallerQueue& q = queue();
    std::unique_lock<std::mutex> hold(q.lock);
    if (millis <= 0) return q.count > 0;
    // The wait releases the lock while asleep, so a put can get in. The predicate returns at once
    // if a number already waits and ignores spurious wakeups.
    return q.arrived.wait_for(hold, std::chrono::milliseconds(millis), [&q] { return q.count > 0; });
}

bool inTelEmpty() {
    CallerQueue& q = queue();
    std::lock_guard<std::mutex> hold(q.lock);
    return q.count == 0;
}

void inTelCopy(char* out) {
    CallerQueue& q = queue();
    std::lock_guard<std::mutex> hold(q.lock);
    if (q.count == 0)
        memset(out, 0, kCallerNumberSize);
    else
        memcpy(out, q.numbers[q.head], kCallerNumberSize);
}

bool callerSlotDone(const char* number) {
    CallerQueue& q = queue();
    std::lock_guard<std::mutex> hold(q.lock);
    // Compares with the stored, cut text: a number longer than 13 characters never matches, so
    // pass what inTelCopy returned.
    if (q.count == 0 || strncmp(q.numbers[q.head], number, kCallerNumberSize) != 0) return false;
    memset(q.numbers[q.head], 0, kCallerNumberSize);
    q.head = (q.head + 1) % kCallerQueueSize;
    --q.count;
    return true;
}

size_t callerSlotCount() {
    CallerQueue& q = queue();
    std::lock_guard<std::mutex> hold(q.lock);
    return q.count;
}

void callerSlotReset() {
    CallerQueue& q = queue();
    std::lock_guard<std::mutex> hold(q.lock);
    memset(q.numbers, 0, sizeof q.numbers);
    q.head = 0;
    q.count = 0;
}

void inTelStore(const char* number) {
    callerSlotReset();
    callerSlotPut(number);
}

void inTelClear() { callerSlotReset(); }
