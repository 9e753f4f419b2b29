// RAII owners for the C handles of libcurl, libxml2 and OpenSSL.
#pragma once
#include <memory>
#include <curl/curl.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <openssl/bio.h>
#include <openssl/evp.h>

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
