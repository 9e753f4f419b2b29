// Form POSTs to the management web service and the shared reply envelope.
// Below the reply handlers and the reports: it knows no kind's meaning.
#pragma once
#include <cstddef>
#include <functional>
#include <libxml/tree.h>

#include "function/replyBuffer.h"
#include "serverDB/endpoints.h"
#include "serverDB/outbox.h"
#include "serverDB/seam.h"

extern char serverAddress[255];

// What a completed reply is handed to; its result is the request's result.
using ReplyHandler = int (*)(const char* reply);

// Sends the form (prefix, "&", data) to serverAddress + aspFile[kind] and
// hands a completed reply to handler (none: the reply is dropped unread).
// Result: the handler's result (otherwise 0) and the outbox's verdict on the
// transfer, given use (serverDB/outbox.h). A kind outside 0-9 sends nothing.
// serverRequest (serverDB/serverData.h) gives each kind its handler.
RequestOutcome postForm(const char* data, int kind, ReplyHandler handler, OutboxUse use = OutboxUse::Request);

// Settles serverAddress from the address file ([SERVER] addressFile). A text
// that settleServerAddress refuses leaves the default ([SERVER] url) and is
// told in one line on stderr.
void initServerAddress();

// Forms the base address from the address file's text into out (capacity
// cap): the text without the blanks and line ends at either end, followed by
// "/CID/". Returns null when it did, or the reason the text is refused, out
// then left as it was: the text is empty, does not fit whole, or is not an
// https:// address (other scheme, nothing after the scheme, or blanks or
// control bytes inside).
const char* settleServerAddress(const char* text, char* out, size_t cap);

// Builds the request body and URL for kind (exposed for tests).
void formRequestBody(const char* data, char* body, size_t cap);          // cap 512
void formRequestUrl(int kind, char* url, size_t cap);                    // cap 256

// Parses the length bytes of reply as the envelope, in the encoding the
// document declares or marks, with the entities it declares expanded and
// nothing outside it read; null when it does not parse.
xmlDocPtr parseEnvelope(const char* reply, size_t length);
// The same for a zero-terminated reply, or for the reply in hand (see
// ReplyInHand), which is read by its real length.
xmlDocPtr parseEnvelope(const char* reply);

// While one lives, the reply it names is the one in hand on this thread:
// postForm hands a handler only the reply's bytes, and a reply in UTF-16
// holds zero bytes, so parseEnvelope looks its length up here.
class ReplyInHand {
public:
    explicit ReplyInHand(const ResponseBuffer& reply);
    ~ReplyInHand();
    ReplyInHand(const ReplyInHand&) = delete;
    ReplyInHand& operator=(const ReplyInHand&) = delete;

private:
    const ResponseBuffer* saved_;
};
// Calls visit for every "row" directly under a "data" child of the root.
void forEachRow(xmlDocPtr doc, const std::function<void(xmlNodePtr row)>& visit);
