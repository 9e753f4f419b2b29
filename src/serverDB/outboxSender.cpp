#include "serverDB/outboxSender.h"

#include <pthread.h>

#include <cerrno>
#include <cstdio>

#include "function/console.h"
#include "serverDB/outbox.h"
#include "serverDB/serverData.h"
#include "function/config.h"
#include "function/runState.h"
#include "function/status.h"

namespace {

pthread_t gSender;
bool gSenderRunning = false;  // main thread only

void send(const OutboxRecord& r) { getServerData(r.data.c_str(), r.kind); }

bool replay(const OutboxRecord& r) { return outboxReplay(send, r); }

bool stopping() { return outboxQuitting() || stop_flag.load() != 0; }

void* sendLoop(void* arg) {
    Outbox* box = static_cast<Outbox*>(arg);
    while (!stopping()) {
        // stop_flag is set from a signal handler, which cannot notify: the
        // wait looks at it a few times a second. It is also when a record's
        // back-off is seen to be over.
        outboxWaitWake(250);
        // Records are sent while the server answers: since a request got a
        // reply, and until one failed or a pass met two refusals in a row.
        if (stopping() || !outboxServerAnswering() || !box->hasDue()) continue;
        const OutboxPass pass = box->drain(replay, static_cast<size_t>(-1), stopping);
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
    const int rc = pthread_create(&gSender, nullptr, sendLoop, box);
    if (rc != 0) {
        errno = rc;
        perrorAt(LOG_ERR, "outbox: pthread_create");  // records wait for the next start
        return;
    }
    gSenderRunning = true;
}

void outboxStop() {
    outboxSetQuit(true);
    if (gSenderRunning) {
        pthread_join(gSender, nullptr);
        gSenderRunning = false;
    }
}
