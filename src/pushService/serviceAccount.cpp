#include "pushService/serviceAccount.h"

#include <fcntl.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "function/handles.h"
#include "pushService/jsonSyntax.h"
#include "pushService/jwt.h"

namespace {

// A service-account document is a few kilobytes; anything far larger is not one.
constexpr off_t kAccountMaxBytes = 1024 * 1024;

// A pass phrase callback that only notes it was asked: a key here has none.
int notePassPhraseAsked(char*, int, int, void* asked) {
    *static_cast<bool*>(asked) = true;
    return -1;
}

}  // namespace

AccountId identifyAccount(const char* path) {
    AccountId id;
    struct stat st;
    if (stat(path, &st) != 0) {
        id.err = errno;
        return id;
    }
    id.dev = st.st_dev;
    id.ino = st.st_ino;
    id.size = st.st_size;
    id.mode = st.st_mode;
    id.mtimeSec = static_cast<long long>(st.st_mtim.tv_sec);
    id.mtimeNsec = st.st_mtim.tv_nsec;
    return id;
}

secret_ptr readAccountDocument(const char* path, std::string& fault) {
    if (!path || !*path) {
        fault = "no path is set";
        return nullptr;
    }
    const unique_fd account(open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    const int fdAccount = account.get();
    if (fdAccount < 0) {
        fault = std::string("cannot be opened: ") + std::strerror(errno);
        return nullptr;
    }

    struct stat st;
    if (fstat(fdAccount, &st) != 0) {
        fault = std::string("cannot be examined: ") + std::strerror(errno);
        return nullptr;
    }
    if (!S_ISREG(st.st_mode)) {
        fault = "is not a regular file";
        return nullptr;
    }
    if (st.st_size > kAccountMaxBytes) {
        fault = "is larger than 1 MiB, too large for a service-account document";
        return nullptr;
    }

    const size_t capacity = static_cast<size_t>(st.st_size);
    secret_ptr text(static_cast<char*>(std::calloc(capacity + 1, 1)));
    if (!text) {
        fault = "cannot be read: out of memory";
        return nullptr;
    }
    size_t got = 0;
    while (got < capacity) {
        ssize_t n = read(fdAccount, text.get() + got, capacity - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            fault = std::string("cannot be read: ") + std::strerror(errno);
            return nullptr;
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    text.get()[got] = '\0';
    if (std::strlen(text.get()) != got || !jsonWholeObject(text.get())) {
        fault = "is not a JSON object";
        return nullptr;
    }
    return text;
}

// Fills fields from a document; the fault names the first member missing.
std::string readAccountFields(const char* document, AccountFields& fields) {
    fields.projectId.reset(json_get_string(document, "project_id"));
    fields.clientEmail.reset(json_get_string(document, "client_email"));
    fields.privateKey.reset(json_get_string(document, "private_key"));
    if (!fields.projectId || !*fields.projectId) return "has no \"project_id\" text";
    if (!fields.clientEmail || !*fields.clientEmail) return "has no \"client_email\" text";
    if (!fields.privateKey || !*fields.privateKey) return "has no \"private_key\" text";
    return {};
}

// What makes the PEM text unfit to sign the assertion; empty when it is an
// unencrypted RSA private key.
std::string keyFault(const char* pem) {
    if (std::strstr(pem, "-----BEGIN ENCRYPTED PRIVATE KEY-----") || std::strstr(pem, "ENCRYPTED\n"))
        return "\"private_key\" is encrypted; the key must be stored without a pass phrase";
    bool asked = false;
    pkey_ptr key;
    {
        bio_ptr source(BIO_new_mem_buf(pem, -1));
        if (!source) return "\"private_key\" cannot be examined: out of memory";
        key.reset(PEM_read_bio_PrivateKey(source.get(), nullptr, notePassPhraseAsked, &asked));
    }
    if (asked) return "\"private_key\" is encrypted; the key must be stored without a pass phrase";
    if (!key) return "\"private_key\" is not a PEM private key";
    if (!EVP_PKEY_is_a(key.get(), "RSA"))
        return std::string("\"private_key\" is of type ") + EVP_PKEY_get0_type_name(key.get()) +
               "; RS256 needs an RSA key";
    return {};
}

void reportAccountFault(const char* path, const std::string& fault) {
    std::fprintf(stderr, "Service account %s: %s\n", path && *path ? path : "(none)", fault.c_str());
}

std::string pushAccountFault(const char* path) {
    std::string fault;
    secret_ptr document = readAccountDocument(path, fault);
    if (!document) return fault;
    AccountFields fields;
    fault = readAccountFields(document.get(), fields);
    if (!fault.empty()) return fault;
    return keyFault(fields.privateKey.get());
}

