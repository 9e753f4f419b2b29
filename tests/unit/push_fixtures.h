// Helpers shared by the assertion and push tests: test keys, base64url
// decoding, service-account documents.
#pragma once
#include <openssl/bio.h>
#include <openssl/buffer.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <string>
#include <vector>

#include "function/handles.h"
#include "pushService/jwt.h"

namespace pushtest {

// One 2048-bit RSA key for the whole test binary (generation takes a while).
inline EVP_PKEY* rsaKey() {
    // The static keeps ownership, so callers borrow the pointer and must not free it.
    static pkey_ptr key(EVP_RSA_gen(2048));
    return key.get();
}

// Writes the private key as PEM text, under a pass phrase when encrypted is set; a test can then
// offer a key that does not open without one.
inline std::string pemOf(EVP_PKEY* key, bool encrypted = false) {
    bio_ptr mem(BIO_new(BIO_s_mem()));
    static char pass[] = "secret";
    if (encrypted)
        PEM_write_bio_PrivateKey(mem.get(), key, EVP_aes_256_cbc(),
                                 reinterpret_cast<unsigned char*>(pass), 6, nullptr, nullptr);
    else
        PEM_write_bio_PrivateKey(mem.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
    BUF_MEM* b = nullptr;
    // This yields the BIO's own buffer, which has a length but no closing zero, so the text is
    // copied by length before mem frees it.
    BIO_get_mem_ptr(mem.get(), &b);
    return std::string(b->data, b->length);
}

inline std::string publicPemOf(EVP_PKEY* key) {
    bio_ptr mem(BIO_new(BIO_s_mem()));
    PEM_write_bio_PUBKEY(mem.get(), key);
    BUF_MEM* b = nullptr;
    BIO_get_mem_ptr(mem.get(), &b);
    return std::string(b->data, b->length);
}

// base64url without padding back to bytes; false when it is not valid.
inline bool base64urlDecode(const std::string& in, std::string& out) {
    std::string s = in;
    // Only the URL alphabet passes: the standard alphabet's own characters and any padding are
    // refused before the translated text reaches the decoder.
    for (char& c : s) {
        if (c == '-') c = '+';
        else if (c == '_') c = '/';
        else if (c == '+' || c == '/' || c == '=') return false;
    }
    // A lone last character carries six bits, less than one byte, so no encoder leaves such a
    // length.
    if (s.size() % 4 == 1) return false;
    // The decoder counts padding as zero bytes, hence the subtraction below. A 256-byte signature
    // comes as 342 characters: pad is 2, 344 characters decode to 258 bytes, and 258 - 2 gives 256
    // again.
    const size_t pad = (4 - s.size() % 4) % 4;
    s.append(pad, '=');
    std::vector<unsigned char> buf(s.size() / 4 * 3 + 1);
    int n = EVP_DecodeBlock(buf.data(), reinterpret_cast<const unsigned char*>(s.data()),
                            static_cast<int>(s.size()));
    if (n < 0) return false;
    out.assign(reinterpret_cast<char*>(buf.data()), static_cast<size_t>(n) - pad);
    return true;
}

// Empty parts are kept, so n dots always give n + 1 parts: "a..b" yields "a", "" and "b", and an
// empty text yields one empty part.
inline std::vector<std::string> splitDots(const std::string& s) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t dot = s.find('.', start);
        parts.push_back(s.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        if (dot == std::string::npos) return parts;
        start = dot + 1;
    }
}

// RS256 check of an assertion against the public half of key.
inline bool verifyAssertion(const std::string& jwt, EVP_PKEY* key) {
    // The signature covers everything before the last dot, so lastDot also serves as the length of
    // the signed text below.
    const size_t lastDot = jwt.rfind('.');
    if (lastDot == std::string::npos) return false;
    std::string sig;
    if (!base64urlDecode(jwt.substr(lastDot + 1), sig)) return false;
    mdctx_ptr ctx(EVP_MD_CTX_new());
    if (EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) <= 0) return false;
    // Only 1 means a match; a wrong signature gives 0 and an error may give a negative value,
    // which would pass as true without the comparison.
    return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                            reinterpret_cast<const unsigned char*>(jwt.data()), lastDot) == 1;
}

// A service-account document in the shape Google issues, key written with \n escapes.
inline std::string accountDocument(const std::string& pem, const std::string& projectId,
                                   const std::string& clientEmail) {
    // Room for each character to become a two-character escape, as a line break does, plus the
    // closing zero.
    std::vector<char> escaped(pem.size() * 2 + 1);
    jsonEscape(pem.c_str(), escaped.data(), escaped.size());
    // projectId and clientEmail go in as they are, so a caller must pass text that needs no JSON
    // escaping.
    return std::string("{\n  \"type\": \"service_account\",\n  \"project_id\": \"") + projectId +
           "\",\n  \"private_key_id\": \"0123456789abcdef\",\n  \"private_key\": \"" + escaped.data() +
           "\",\n  \"client_email\": \"" + clientEmail +
           "\",\n  \"client_id\": \"1234567890\",\n"
           "  \"token_uri\": \"https://oauth2.example/token\"\n}\n";
}

}  // namespace pushtest
