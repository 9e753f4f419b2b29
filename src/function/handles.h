// RAII owners for the C handles of libcurl, libxml2 and OpenSSL, and for file
// descriptors.
#pragma once
#include <memory>
#include <curl/curl.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <unistd.h>
#include <utility>

// The release function is a template argument, not a stored pointer, so the deleter carries no
// state and an owner is built from the raw pointer alone.
template <class T, auto F>
struct c_deleter {
    void operator()(T* p) const { if (p) F(p); }
};

// xmlFree is a replaceable function pointer in libxml2, not a constant, so it cannot be a template
// argument itself; this wrapper can.
inline void xml_free_chars(xmlChar* p) { xmlFree(p); }

using curl_ptr    = std::unique_ptr<CURL, c_deleter<CURL, curl_easy_cleanup>>;
using slist_ptr   = std::unique_ptr<curl_slist, c_deleter<curl_slist, curl_slist_free_all>>;
using xmldoc_ptr  = std::unique_ptr<xmlDoc, c_deleter<xmlDoc, xmlFreeDoc>>;
using xmlchar_ptr = std::unique_ptr<xmlChar, c_deleter<xmlChar, xml_free_chars>>;
using pkey_ptr    = std::unique_ptr<EVP_PKEY, c_deleter<EVP_PKEY, EVP_PKEY_free>>;
using mdctx_ptr   = std::unique_ptr<EVP_MD_CTX, c_deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using bio_ptr     = std::unique_ptr<BIO, c_deleter<BIO, BIO_free_all>>;
using curlu_ptr   = std::unique_ptr<CURLU, c_deleter<CURLU, curl_url_cleanup>>;
using curlm_ptr   = std::unique_ptr<CURLM, c_deleter<CURLM, curl_multi_cleanup>>;

// A file descriptor owned by one object at a time: closed when the owner goes,
// unless release() handed it on.
class unique_fd {
public:
    unique_fd() = default;
    explicit unique_fd(int fd) : fd_(fd) {}
    unique_fd(const unique_fd&) = delete;
    unique_fd& operator=(const unique_fd&) = delete;
    unique_fd(unique_fd&& o) noexcept : fd_(o.release()) {}
    unique_fd& operator=(unique_fd&& o) noexcept {
        if (this != &o) reset(o.release());
        return *this;
    }
    ~unique_fd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};
