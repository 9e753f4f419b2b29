// Form POSTs to the management web service and the start-up settling of the
// base address.
#include "serverDB/transport.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "function/freshRetry.h"
#include "function/handles.h"
#include "function/httpOptions.h"
#include "function/httpPool.h"
#include "function/textTools.h"
#include "readwebtextfile/readWebText.h"
#include "function/config.h"
#include "function/status.h"

// Until start-up settles it, the base is the built-in default, whose host never
// resolves: a request made before then fails instead of going anywhere.
char serverAddress[255] = "https://cid.invalid/CID/";

namespace {

constexpr int kKinds = 10;
constexpr size_t kBodyCap = 512;
constexpr size_t kUrlCap = 256;

// Kinds whose request may reach the server twice without harm: the door
// state, the registry, the schedule, the screening, the running time and
// the version. Call records and log entries (5, 7) go once.
bool safeTwice(int kind) { return (kind >= 0 && kind <= 3) || kind == 6 || kind == 9; }

}  // namespace

void formRequestBody(const char* data, char* body, size_t cap) {
    if (!body || cap == 0) return;
    formatCut(body, cap, "%s&%s", config.form, data ? data : "");
}

void formRequestUrl(int kind, char* url, size_t cap) {
    if (!url || cap == 0) return;
    if (kind < 0 || kind >= kKinds) {
        url[0] = '\0';
        return;
    }
    stradd(url, cap, serverAddress, aspFile[kind]);
}

RequestOutcome postForm(const char* data, int kind, ReplyHandler handler, OutboxUse use) {
    RequestOutcome result;
    // A kind outside the table names no endpoint: nothing is sent.
    if (kind < 0 || kind >= kKinds) return result;

    ReplyBuffer reply;
    if (!reply.buf.bytes) return result;

    HttpHandle handle = takeHttpHandle();
    if (!handle) return result;

    char body[kBodyCap];
    char url[kUrlCap];
    formRequestBody(data, body, sizeof body);
    formRequestUrl(kind, url, sizeof url);

    CURL* h = handle.get();
    curl_easy_setopt(h, CURLOPT_URL, url);
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, WriteMemoryCallback);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply.buf);

    // Questions and state reports may go twice: on a kept-alive connection
    // that stays silent they go again on a fresh one. Records go once; the
    // outbox keeps what did not arrive.
    const FreshRetryResult done = safeTwice(kind) ? performSafeTwice(handle, &reply.buf) : performOnce(handle);
    const CURLcode res = done.res;
    // Delivered or not is settled here, from the result and the reply's
    // status: a history record that did not reach the server is kept.
    const long httpStatus = done.status;
    result.taken = outboxAfterTransfer(data, kind, res, httpStatus, use);
    // The handle goes back to the pool; the handler may make requests of its own.
    handle.reset();
    // A transfer ended by a stop says nothing about the server.
    const bool stopped = res == CURLE_ABORTED_BY_CALLBACK;
    // The server's health for the live status: it answered, and without an error.
    if (!stopped) statusServer(res == CURLE_OK && httpStatus >= 200 && httpStatus < 400);
    if (res != CURLE_OK) {
        std::fprintf(stderr, "curl_easy_perform() failed: %s\n", curl_easy_strerror(res));
        if (!stopped) reportFailedRequest("POST", url, transferFailure(res, reply.buf.overflowed));
        return result;
    }
    if (httpStatus >= 400) {
        reportFailedStatus("POST", url, httpStatus);
    }

    if (handler) {
        const ReplyInHand inHand(reply.buf);
        result.result = handler(reply.buf.bytes);
    }
    return result;
}

namespace {

constexpr char kBaseSuffix[] = "/CID/";

bool isBlank(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

}  // namespace

const char* settleServerAddress(const char* text, char* out, size_t cap) {
    if (!text) return "no text";
    const char* begin = text;
    while (isBlank(static_cast<unsigned char>(*begin))) ++begin;
    const char* end = begin + std::strlen(begin);
    while (end > begin && isBlank(static_cast<unsigned char>(end[-1]))) --end;
    const size_t length = static_cast<size_t>(end - begin);
    if (length == 0) return "it is empty";
    if (!out || cap == 0 || length + sizeof kBaseSuffix > cap) return "it is too long for the base address";
    if (length <= 8 || strncasecmp(begin, "https://", 8) != 0) return "it is not an https:// address";
    for (const char* p = begin; p < end; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c <= 0x20 || c == 0x7F) return "it is not an https:// address";
    }
    std::memcpy(out, begin, length);
    std::memcpy(out + length, kBaseSuffix, sizeof kBaseSuffix);
    return nullptr;
}

void initServerAddress() {
    copyCut(serverAddress, sizeof serverAddress, config.serverUrl);
    // A cleartext address file is not fetched at all (refused by the transfer
    // options; refuseCleartextSettings says so at start).
    char* text = read_web_text(config.addressFile);
    if (!text) return;
    char settled[sizeof serverAddress];
    const char* refused = settleServerAddress(text, settled, sizeof settled);
    std::free(text);
    if (refused) {
        std::fprintf(stderr, "Address file ignored: %s; the base address stays %s\n", refused, serverAddress);
        return;
    }
    std::memcpy(serverAddress, settled, sizeof settled);
}
