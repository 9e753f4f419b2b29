// Form POSTs to the management web service and the shared reply envelope.
#pragma once
#include <cstddef>
#include <functional>
#include <libxml/tree.h>

extern char serverAddress[255];
extern char aspFile[10][30];

struct ResponseBuffer {
    char* bytes;    // length bytes and a terminating NUL
    size_t length;
};

// Sends the form (prefix, "&", data) to serverAddress + aspFile[kind] and
// hands a completed reply to the kind's handler. Result: the registry
// handler's result for kind 1, otherwise 0.
int getServerData(const char* data, int kind);

size_t WriteMemoryCallback(void* piece, size_t size, size_t count, void* buffer);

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

// Copies source into destination (capacity cap) with each space as "%20",
// cut at the last whole character or "%20" that fits.
void encodeSpace(const char* source, char* destination, size_t cap);

// Encodes a field value that comes from outside: as encodeSpace, and also
// "&", "=", "+", "%", "#", control bytes and bytes above 0x7E as %XX.
void encodeFormValue(const char* source, char* destination, size_t cap);

// Builds the request body and URL for kind (exposed for tests).
void formRequestBody(const char* data, char* body, size_t cap);          // cap 512
void formRequestUrl(int kind, char* url, size_t cap);                    // cap 256

// Parses reply as the envelope; null when it does not parse.
xmlDocPtr parseEnvelope(const char* reply);
// Calls visit for every "row" directly under a "data" child of the root.
void forEachRow(xmlDocPtr doc, const std::function<void(xmlNodePtr row)>& visit);
