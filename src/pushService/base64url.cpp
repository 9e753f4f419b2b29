// base64url (RFC 4648 section 5) without padding, through an OpenSSL BIO chain.
#include "pushService/jwt.h"

#include <cstdlib>
#include <cstring>
#include <openssl/bio.h>
#include <openssl/buffer.h>
#include <openssl/evp.h>

#include "function/handles.h"

// A length of zero is valid even with null data and gives an empty text, not null.
char* base64url_encode(const unsigned char* data, int length) {
    if (length < 0 || (length > 0 && !data)) return nullptr;

    bio_ptr chain(BIO_new(BIO_f_base64()));
    if (!chain) return nullptr;
    BIO* mem = BIO_new(BIO_s_mem());
    if (!mem) return nullptr;
    // Without this flag the encoder puts line breaks into long output.
    BIO_set_flags(chain.get(), BIO_FLAGS_BASE64_NO_NL);
    BIO_push(chain.get(), mem);  // the chain now owns mem

    if (length > 0 && BIO_write(chain.get(), data, length) != length) return nullptr;
    // Three bytes make four characters, so one or two leftover bytes wait in the encoder until
    // this flush.
    if (BIO_flush(chain.get()) != 1) return nullptr;

    BUF_MEM* encoded = nullptr;
    BIO_get_mem_ptr(mem, &encoded);
    if (!encoded) return nullptr;

    char* out = static_cast<char*>(std::malloc(encoded->length + 1));
    if (!out) return nullptr;
    if (encoded->length) std::memcpy(out, encoded->data, encoded->length);
    out[encoded->length] = '\0';

    // Bytes FB FF encode as "+/8=" and leave here as "-_8"; padding stands only at the end, so the
    // first '=' ends the text.
    for (char* p = out; *p; ++p) {
        if (*p == '+') *p = '-';
        else if (*p == '/') *p = '_';
        else if (*p == '=') { *p = '\0'; break; }
    }
    return out;
}
