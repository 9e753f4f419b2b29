// The RS256 service-account assertion traded for an OAuth access token.
#include "pushService/jwt.h"
#include "function/textTools.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "function/handles.h"
#include "pushService/heapText.h"
#include "function/config.h"

namespace {
constexpr char kHeader[] = "{\"alg\":\"RS256\",\"typ\":\"JWT\"}";
constexpr char kScope[] = "https://www.googleapis.com/auth/firebase.messaging";
// The sizes build on each other: 2047 claim characters encode to 2730, and with the 36-character
// header and a dot make 2767, within the 4096 of the signing input.
constexpr size_t kClaimSize = 2048;
constexpr size_t kSigningInputSize = 4096;
constexpr size_t kAssertionSize = 8192;

// An encrypted key has no pass phrase here: refuse it instead of letting
// OpenSSL prompt on the terminal.
int no_pass_phrase(char*, int, int, void*) { return -1; }

// The signature buffer comes from OPENSSL_malloc, so it must go back through OPENSSL_free and not
// the plain free of text_ptr.
struct sig_deleter {
    void operator()(unsigned char* p) const { OPENSSL_free(p); }
};
}  // namespace

// Joins the encoded header and claims with a dot, signs that text and appends the encoded
// signature as the third part. Every early return releases what was built through the owners.
char* create_jwt_from_string(const char* pemKey, const char* clientEmail) {
    if (!pemKey || !clientEmail) return nullptr;

    const long long iat = static_cast<long long>(std::time(nullptr));

    char iss[kClaimSize];
    jsonEscape(clientEmail, iss, sizeof iss);
    char aud[kClaimSize];
    jsonEscape(config.tokenUrl, aud, sizeof aud);

    char claims[kClaimSize];
    // The assertion expires an hour after it is issued: iat 1700000000 gives exp 1700003600.
    formatCut(claims, sizeof claims,
                  "{\"iss\":\"%s\",\"scope\":\"%s\",\"aud\":\"%s\",\"iat\":%lld,\"exp\":%lld}",
                  iss, kScope, aud, iat, iat + 3600);

    // The terminator is left out of the encoding: 27 of the array's 28 bytes.
    text_ptr header64(base64url_encode(reinterpret_cast<const unsigned char*>(kHeader),
                                       static_cast<int>(sizeof kHeader - 1)));
    if (!header64) return nullptr;
    text_ptr claims64(base64url_encode(reinterpret_cast<const unsigned char*>(claims),
                                       static_cast<int>(std::strlen(claims))));
    if (!claims64) return nullptr;

    char signingInput[kSigningInputSize];
    // The signature covers exactly these bytes, so the same buffer must go unchanged into the
    // finished assertion.
    formatCut(signingInput, sizeof signingInput, "%s.%s", header64.get(), claims64.get());

    pkey_ptr key;
    {
        bio_ptr source(BIO_new_mem_buf(pemKey, -1));
        if (!source) return nullptr;
        key.reset(PEM_read_bio_PrivateKey(source.get(), nullptr, no_pass_phrase, nullptr));
    }
    // RS256 needs an RSA key; any other kind would sign with another algorithm.
    if (!key || !EVP_PKEY_is_a(key.get(), "RSA")) return nullptr;

    mdctx_ptr ctx(EVP_MD_CTX_new());
    if (!ctx) return nullptr;
    // SHA-256 with an RSA key and its default PKCS #1 v1.5 padding is what RS256 names.
    if (EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) <= 0) return nullptr;
    if (EVP_DigestSignUpdate(ctx.get(), signingInput, std::strlen(signingInput)) <= 0) return nullptr;

    size_t sigLength = 0;
    // With a null buffer this call only reports the largest signature size; the second call signs
    // and sets the actual length, which is the one encoded below.
    if (EVP_DigestSignFinal(ctx.get(), nullptr, &sigLength) <= 0 || sigLength == 0) return nullptr;
    std::unique_ptr<unsigned char, sig_deleter> sig(
        static_cast<unsigned char*>(OPENSSL_malloc(sigLength)));
    if (!sig) return nullptr;
    if (EVP_DigestSignFinal(ctx.get(), sig.get(), &sigLength) <= 0) return nullptr;

    text_ptr sig64(base64url_encode(sig.get(), static_cast<int>(sigLength)));
    if (!sig64) return nullptr;

    char* assertion = static_cast<char*>(std::malloc(kAssertionSize));
    if (!assertion) return nullptr;
    // A 2048-bit key gives a 256-byte signature, which adds 342 characters and a dot.
    formatCut(assertion, kAssertionSize, "%s.%s", signingInput, sig64.get());
    return assertion;
}
