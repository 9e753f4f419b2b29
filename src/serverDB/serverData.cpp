#include "serverDB/serverData.h"

#include "serverDB/registry.h"
#include "serverDB/schedule.h"
#include "serverDB/screening.h"
#include "serverDB/transport.h"

namespace {

int scheduleReply(const char* reply) {
    parseXMLResponseSch(reply);
    return 0;
}

// 1: the reply was handled, and the caller decided.
int screeningReply(const char* reply) {
    parseXMLResponseBlack(reply);
    return 1;
}

// The handler of each kind's reply; the reports' replies are dropped unread.
constexpr ReplyHandler kReplyHandlers[] = {
    nullptr,                       // 0 door state
    parseXMLResponseNotification,  // 1 registry
    scheduleReply,                 // 2 schedule
    screeningReply,                // 3 screening
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};
constexpr int kKinds = sizeof kReplyHandlers / sizeof kReplyHandlers[0];

}  // namespace

RequestOutcome serverRequest(const char* data, int kind, OutboxUse use) {
    // A kind outside the table names no endpoint: postForm sends nothing.
    return postForm(data, kind, kind >= 0 && kind < kKinds ? kReplyHandlers[kind] : nullptr, use);
}

int getServerData(const char* data, int kind) { return serverRequest(data, kind).result; }
