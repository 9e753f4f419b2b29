#include "serverDB/outboxSender.h"

#include <pthread.h>

#include <cerrno>
#include <cstdio>
#include <deque>

#include "function/threads.h"
#include "function/console.h"
#include "function/httpOptions.h"
#include "serverDB/outbox.h"
#include "serverDB/serverData.h"
#include "function/config.h"
#include "function/runState.h"
#include "function/status.h"

namespace {

pthread_t gSender;
bool gSenderRunning = false;  // main thread only

// Sends the records handed over, oldest first; one that fails is kept by the
// transport's verdict.
void sendHanded(bool (*stop)()) {
    OutboxHanded next;
    while (!stop() && outboxTakeHanded(next)) getServerData(next.data.c_str(), next.kind);
}

// A kept record sent again: the transport judges it without keeping it twice.
bool replay(const OutboxRecord& r) { return serverRequest(r.data.c_str(), r.kind, OutboxUse::Replay).taken; }

bool stopping() { return outboxQuitting() || stop_flag.load() != 0; }

void* sendLoop(void* arg) {
    Outbox* box = static_cast<Outbox*>(arg);
    while (!stopping()) {
        // stop_flag is set from a signal handler, which cannot notify: the
        // wait looks at it a few times a second. It is also when a record's
        // back-off is seen to be over.
        outboxWaitWake(250);
        // Records handed over go out at once, ahead of the kept ones.
        sendHanded(stopping);
        // Records are sent while the server answers: since a request got a
        // reply, and until one failed or a pass met two refusals in a row.
        if (stopping() || !outboxServerAnswering() || !box->hasDue()) continue;
        // A record handed over meanwhile ends the pass; the next one goes on.
        const OutboxPass pass =
            box->drain(replay, static_cast<size_t>(-1), [] { return stopping() || outboxHandedWaiting(); });
        if (pass.failing) outboxServerFailing();
        if (pass.taken) {
            std::printf("outbox: sent %zu record%s, %zu waiting\n", pass.taken, outboxPlural(pass.taken), box->size());
            outboxTellWaiting(*box);
        }
    }
    return nullptr;
}

}  // namespace

void outboxStart() {
    // Lives to the end of the process: door threads may report until then.
    static Outbox* box = new Outbox("outbox", config.outboxMax);
    const size_t waiting = box->load();
    if (waiting) std::printf("outbox: %zu record%s waiting\n", waiting, outboxPlural(waiting));
    outboxTellWaiting(*box);
    outboxUse(box);
    outboxSetQuit(false);
    // Without it, records wait for the next start.
    if (startThread(gSender, sendLoop, box, "outbox: pthread_create", LOG_ERR) != 0) return;
    gSenderRunning = true;
    outboxTakeHandOvers(true);
}

void outboxStop() {
    outboxSetQuit(true);
    if (gSenderRunning) {
        pthread_join(gSender, nullptr);
        gSenderRunning = false;
    }
    const std::deque<OutboxHanded> left = outboxTakeHandOvers(false);
    // Sent although the stop is under way, within one bound for them all;
    // what the bound leaves is kept for the next start.
    const long long until = monotonicMillis() + kOutboxHandedOverMillis;
    for (const OutboxHanded& r : left) {
        const long long now = monotonicMillis();
        if (now < until) {
            HttpFinalRequests last(static_cast<long>(until - now));
            getServerData(r.data.c_str(), r.kind);
        } else {
            outboxAfterTransfer(r.data.c_str(), r.kind, CURLE_OPERATION_TIMEDOUT, 0);
        }
    }
}
