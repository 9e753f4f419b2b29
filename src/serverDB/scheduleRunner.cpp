// One schedule check at a time, whether the main loop's timer or a server poke
// asked for it; pokes that come while a check runs fold into one more check.
#include "serverDB/scheduleRunner.h"

#include <pthread.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "serverDB/schedule.h"
#include "function/threads.h"
#include "function/runState.h"

namespace {

struct Runner {
    std::mutex m;
    std::condition_variable cv;
    bool running = false;      // a check is under way, on either thread
    bool pokePending = false;  // a poke not yet answered by a check that started after it
    int mainWaiting = 0;       // main-loop callers waiting for their turn
    bool workerLive = false;   // the poke worker exists
};

// Never destroyed: the detached worker may still wait on it while the
// process ends.
Runner& runner() {
    static Runner* r = new Runner;
    return *r;
}

void* pokeWorker(void*) {
    Runner& r = runner();
    std::unique_lock<std::mutex> lock(r.m);
    for (;;) {
        r.cv.wait(lock, [&] {
            return stop_flag.load() != 0 || (r.pokePending && !r.running && r.mainWaiting == 0);
        });
        if (stop_flag.load() != 0) break;
        r.pokePending = false;
        r.running = true;
        lock.unlock();
        chkSchTime.store(monotonicMillis());
        checkSchedule();
        lock.lock();
        r.running = false;
        r.cv.notify_all();
    }
    r.workerLive = false;
    return nullptr;
}

// With r.m held.
void startWorkerLocked(Runner& r) {
    if (r.workerLive) return;
    if (startDetachedThread(pokeWorker, nullptr) != 0) return;
    r.workerLive = true;
}

}  // namespace

void runScheduleCheck() {
    Runner& r = runner();
    {
        std::unique_lock<std::mutex> lock(r.m);
        ++r.mainWaiting;
        r.cv.wait(lock, [&] { return !r.running; });
        --r.mainWaiting;
        r.running = true;
        r.pokePending = false;  // this check starts after every poke so far
    }
    checkSchedule();
    std::lock_guard<std::mutex> lock(r.m);
    r.running = false;
    r.cv.notify_all();
}

void requestScheduleCheck() {
    if (stop_flag.load() != 0) return;
    Runner& r = runner();
    std::lock_guard<std::mutex> lock(r.m);
    // Without the worker (its start failed) the main loop's next check answers it.
    r.pokePending = true;
    r.cv.notify_all();
}

void startScheduleWorker() {
    Runner& r = runner();
    std::lock_guard<std::mutex> lock(r.m);
    startWorkerLocked(r);
}

void wakeScheduleWorker() {
    Runner& r = runner();
    std::lock_guard<std::mutex> lock(r.m);
    r.cv.notify_all();
}

bool scheduleCheckBusy() {
    Runner& r = runner();
    std::lock_guard<std::mutex> lock(r.m);
    return r.running || r.pokePending;
}
