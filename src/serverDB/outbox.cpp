#include "serverDB/outbox.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "function/console.h"
#include "serverDB/endpoints.h"
#include "function/status.h"

namespace {

std::atomic<Outbox*> gOutbox{nullptr};

std::mutex gWakeMu;
std::condition_variable gWakeCv;
bool gWake = false;
std::atomic<bool> gQuit{false};
// Whether the management server answered the last request made to it.
std::atomic<bool> gAnswering{false};
std::atomic<unsigned long> gDeliveries{0};

void wakeSender() {
    {
        std::lock_guard<std::mutex> lock(gWakeMu);
        gWake = true;
    }
    gWakeCv.notify_one();
}

}  // namespace

namespace {

// Records handed over and not yet taken by the sending thread, oldest first.
std::mutex gHandedMu;
std::deque<OutboxHanded> gHanded;
bool gTakesHanded = false;

}  // namespace

bool outboxHandOver(const char* data, int kind) {
    {
        std::lock_guard<std::mutex> lock(gHandedMu);
        if (!gTakesHanded) return false;
        gHanded.push_back({kind, data ? data : ""});
    }
    wakeSender();
    return true;
}

bool outboxTakeHanded(OutboxHanded& next) {
    std::lock_guard<std::mutex> lock(gHandedMu);
    if (gHanded.empty()) return false;
    next = std::move(gHanded.front());
    gHanded.pop_front();
    return true;
}

bool outboxHandedWaiting() {
    std::lock_guard<std::mutex> lock(gHandedMu);
    return !gHanded.empty();
}

std::deque<OutboxHanded> outboxTakeHandOvers(bool on) {
    std::lock_guard<std::mutex> lock(gHandedMu);
    gTakesHanded = on;
    std::deque<OutboxHanded> left;
    if (!on) left.swap(gHanded);
    return left;
}

void outboxUse(Outbox* box) { gOutbox.store(box); }

void outboxTellWaiting(const Outbox& box) {
    static std::mutex told;
    std::lock_guard<std::mutex> lock(told);
    statusOutbox(box.size());
}

unsigned long outboxDeliveries() { return gDeliveries.load(); }

bool outboxAfterTransfer(const char* data, int kind, CURLcode res, long status, OutboxUse use) {
    const bool delivered = outboxDelivered(res, status);
    if (delivered) gDeliveries.fetch_add(1);
    Outbox* box = gOutbox.load();
    // Every outcome tells the records' back-offs whether the server itself
    // was failing; the next success after that sends its refusals at once.
    const bool back = box && box->noteOutcome(delivered);
    // A replayed record is the store's already: its verdict goes back to the pass.
    if (use == OutboxUse::Replay) return delivered;
    gAnswering.store(delivered);
    if (!box) return delivered;
    if (delivered) {
        if (box->size() > 0 || back) wakeSender();
        return delivered;
    }
    if (!outboxKeepsKind(kind) || !data) return delivered;
    if (box->add(kind, data)) printfAt(LOG_WARNING, "outbox: kept %s (%zu waiting)\n", aspFile[kind], box->size());
    outboxTellWaiting(*box);
    return delivered;
}

void outboxWaitWake(long ms) {
    std::unique_lock<std::mutex> lock(gWakeMu);
    gWakeCv.wait_for(lock, std::chrono::milliseconds(ms), [] { return gWake || gQuit.load(); });
    gWake = false;
}

void outboxSetQuit(bool quit) {
    {
        // Under the wait's lock, so that a sender between its look at the
        // quit and its wait cannot miss the notify.
        std::lock_guard<std::mutex> lock(gWakeMu);
        gQuit.store(quit);
    }
    if (quit) gWakeCv.notify_all();
}

bool outboxQuitting() { return gQuit.load(); }

bool outboxServerAnswering() { return gAnswering.load(); }

void outboxServerFailing() { gAnswering.store(false); }
