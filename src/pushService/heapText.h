// Owners for the heap texts of the push path.
#pragma once
#include <cstdlib>
#include <cstring>
#include <memory>
#include <openssl/crypto.h>

// A malloc'd text, released with free.
struct free_deleter {
    void operator()(char* p) const { std::free(p); }
};
using text_ptr = std::unique_ptr<char, free_deleter>;

// A malloc'd text that holds a secret (key material, a bearer token):
// overwritten before it is released.
struct cleanse_deleter {
    void operator()(char* p) const {
        if (!p) return;
        OPENSSL_cleanse(p, std::strlen(p));
        std::free(p);
    }
};
using secret_ptr = std::unique_ptr<char, cleanse_deleter>;

// Overwrites a stack buffer that held a secret when the scope ends.
class ScopedWipe {
public:
    ScopedWipe(void* p, size_t n) : p_(p), n_(n) {}
    ~ScopedWipe() { OPENSSL_cleanse(p_, n_); }
    ScopedWipe(const ScopedWipe&) = delete;
    ScopedWipe& operator=(const ScopedWipe&) = delete;

private:
    void* p_;
    size_t n_;
};
