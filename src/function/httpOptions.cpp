// Options every HTTP(S) request of the controller carries.
#include "function/httpOptions.h"

#include "vexlon/config.h"

void applyHttpSettings(CURL* handle) {
    if (!handle) return;
    // libcurl's signal use is not safe with several threads.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    // One stalled server must not freeze the calling loop.
    if (config.httpTimeout > 0) curl_easy_setopt(handle, CURLOPT_TIMEOUT, static_cast<long>(config.httpTimeout));
    // Addresses come partly from outside (the address file): only web requests.
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // An extra trust anchor; the system store stays trusted and verification stays on.
    if (config.httpCa[0] != '\0') curl_easy_setopt(handle, CURLOPT_CAINFO, config.httpCa);
}
