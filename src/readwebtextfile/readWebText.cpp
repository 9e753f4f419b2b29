// Plain GET of a small text resource into a heap text.
#include "readwebtextfile/readWebText.h"

#include <cstdlib>

#include "function/console.h"
#include "function/handles.h"
#include "function/httpOptions.h"
#include "function/replyBuffer.h"

size_t write_callback_text(void* piece, size_t size, size_t count, void* buffer) {
    return WriteMemoryCallback(piece, size, count, buffer);
}

char* read_web_text(const char* url) {
    if (!url) return nullptr;
    ReplyBuffer reply;
    if (!reply.buf.bytes) return nullptr;

    CURLcode res;
    {
        HttpHandle handle = takeHttpHandle();
        if (!handle) return nullptr;
        curl_easy_setopt(handle.get(), CURLOPT_URL, url);
        curl_easy_setopt(handle.get(), CURLOPT_WRITEFUNCTION, write_callback_text);
        curl_easy_setopt(handle.get(), CURLOPT_WRITEDATA, &reply.buf);
        res = curl_easy_perform(handle.get());
    }
    if (res != CURLE_OK) {
        reportFailedRequest("GET", url, transferFailure(res, reply.buf.overflowed));
        return nullptr;
    }
    return reply.release();  // whatever the HTTP status was
}
