// The service-account document of the pushes: read whole and bounded, checked
// to be a JSON object with the three members a push needs and an unencrypted
// RSA key, and examined as a push would use it. Faults name what is wrong,
// never the document's content.
#pragma once
#include <sys/types.h>

#include <string>

#include "pushService/heapText.h"

// What tells one version of the service-account document from another.
struct AccountId {
    int err = 0;  // errno of stat; 0 when the path names something
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    mode_t mode = 0;
    long long mtimeSec = 0;
    long mtimeNsec = 0;
    bool operator==(const AccountId&) const = default;
};

AccountId identifyAccount(const char* path);

// Reads the whole service-account document; null with fault set when it
// cannot be read or is not a JSON object. The fault never quotes the document.
secret_ptr readAccountDocument(const char* path, std::string& fault);

// The three members a push needs.
struct AccountFields {
    text_ptr projectId;
    text_ptr clientEmail;
    secret_ptr privateKey;
};

// Fills fields from a document; the fault names the first member missing.
std::string readAccountFields(const char* document, AccountFields& fields);

// What makes the PEM text unfit to sign the assertion; empty when it is an
// unencrypted RSA private key.
std::string keyFault(const char* pem);

// One line on standard error: "Service account <path>: <fault>".
void reportAccountFault(const char* path, const std::string& fault);

// What makes the service-account document at path unusable (never its
// content); empty when a push could use it.
std::string pushAccountFault(const char* path);
