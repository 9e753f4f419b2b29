// Plain GET of a small text resource into a heap text.
#include "readwebtextfile/readWebText.h"

#include <cstdlib>

#include "function/console.h"
#include "function/handles.h"
#include "function/httpOptions.h"
#include "function/httpPool.h"
#include "function/replyFraming.h"
#include "function/replyBuffer.h"

size_t write_callback_text(void* piece, size_t size, size_t count, void* buffer) {
    return WriteMemoryCallback(piece, size, count, buffer);
}

char* read_web_text(const char* url) {
    if (!url) return nullptr;
    ReplyBuffer reply;
    if (!reply.buf.bytes) return nullptr;

    CURLcode res;
    long status = 0;
    {
        HttpHandle handle = takeHttpHandle();
        if (!handle) return nullptr;
        curl_easy_setopt(handle.get(), CURLOPT_URL, url);
        curl_easy_setopt(handle.get(), CURLOPT_WRITEFUNCTION, write_callback_text);
        curl_easy_setopt(handle.get(), CURLOPT_WRITEDATA, &reply.buf);
        res = replyFramingResult(handle.get(), curl_easy_perform(handle.get()));
        if (res == CURLE_OK) curl_easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &status);
    }
    if (res != CURLE_OK) {
        reportFailedRequest("GET", url, transferFailure(res, reply.buf.overflowed));
        return nullptr;
    }
    // An error page is no text of the resource: a 404's page taken as an
    // address would only be refused later, for the wrong reason.
    if (status >= 400) {
        reportFailedStatus("GET", url, status);
        return nullptr;
    }
    return reply.release();
}
