// base64url (RFC 4648 section 5) without padding, from OpenSSL's base64 encoder.
#include "pushService/jwt.h"

#include <climits>
#include <cstdlib>
#include <openssl/evp.h>

char* base64url_encode(const unsigned char* data, int length) {
    if (length < 0 || (length > 0 && !data)) return nullptr;
    // EVP_EncodeBlock writes 4 characters for every 3 bytes begun, and a NUL.
    if (length > (INT_MAX / 4 - 1) * 3) return nullptr;
    const size_t room = 4 * ((static_cast<size_t>(length) + 2) / 3) + 1;
    char* out = static_cast<char*>(std::malloc(room));
    if (!out) return nullptr;
    const int n = length > 0 ? EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out), data, length) : 0;
    out[n] = '\0';

    for (char* p = out; *p; ++p) {
        if (*p == '+') *p = '-';
        else if (*p == '/') *p = '_';
        else if (*p == '=') { *p = '\0'; break; }
    }
    return out;
}
