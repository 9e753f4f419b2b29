// The service-account document's faults, named once per version of the
// document and never with its content, and the warning when others may read it.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "function/handles.h"
#include "push_fixtures.h"
#include "push_test_support.h"
#include "pushService/accessToken.h"
#include "function/config.h"

using namespace pushtest;

namespace {

// Text of the document that no message may show.
const std::vector<std::string> kSecretProject = {"secret-project-4711", "secret-mail@hidden.example",
                                                 "GARBAGE-CONTENT-9"};

std::string ecPem() {
    pkey_ptr key(EVP_EC_gen("P-256"));
    return pemOf(key.get());
}

TEST_F(Push, AccountFaultsAreNamedOnceWithoutTheirContent) {
    const std::string pem = pemOf(rsaKey());
    const std::string good = accountDocument(pem, kSecretProject[0], kSecretProject[1]);
    auto without = [&](const std::string& member) {
        std::string doc = good;
        size_t at = doc.find("\"" + member + "\"");
        doc.replace(at, member.size() + 2, "\"x" + member + "\"");
        return doc;
    };
    // The member only inside another member's value: the document lacks it.
    auto nestedOnly = [&](const std::string& member) {
        std::string doc = without(member);
        doc.insert(doc.find('{') + 1, "\"extra\": {\"" + member + "\": \"nested@x.example\"}, ");
        return doc;
    };
    struct Case {
        const char* name;
        std::string doc;  // written as the document unless path is set
        std::string path;
        std::string fault;  // a part of the one line printed
    };
    const std::vector<Case> cases = {
        {"missing", "", dir_ + "/missing.json", "cannot be opened: No such file or directory"},
        // Tests run as root, who reads any file: a directory stands for one that cannot be read.
        {"unreadable", "", dir_, "is not a regular file"},
        {"empty file", "", "", "is not a JSON object"},
        {"not json", kSecretProject[2] + " " + kSecretProject[0], "", "is not a JSON object"},
        {"cut short", good.substr(0, good.size() / 2), "", "is not a JSON object"},
        {"json but not an object", "[\"" + kSecretProject[2] + "\"]", "", "is not a JSON object"},
        {"no project_id", without("project_id"), "", "has no \"project_id\""},
        {"no client_email", without("client_email"), "", "has no \"client_email\""},
        {"no private_key", without("private_key"), "", "has no \"private_key\""},
        {"project_id nested only", nestedOnly("project_id"), "", "has no \"project_id\""},
        {"client_email nested only", nestedOnly("client_email"), "", "has no \"client_email\""},
        {"key is not a key", accountDocument(kSecretProject[2], kSecretProject[0], kSecretProject[1]), "",
         "\"private_key\" is not a PEM private key"},
        {"EC key", accountDocument(ecPem(), kSecretProject[0], kSecretProject[1]), "", "is of type EC"},
        {"encrypted PKCS#8 key", accountDocument(pemOf(rsaKey(), true), kSecretProject[0], kSecretProject[1]), "",
         "\"private_key\" is encrypted"},
    };
    std::vector<std::string> secrets = kSecretProject;
    {
        // Every base64 line of the key is document text too.
        size_t from = 0, to;
        while ((to = pem.find('\n', from)) != std::string::npos) {
            std::string line = pem.substr(from, to - from);
            if (line.size() > 16 && line.rfind("-----", 0) != 0) secrets.push_back(line);
            from = to + 1;
        }
    }
    for (const auto& c : cases) {
        const std::string path = c.path.empty() ? accountPath_ : c.path;
        std::snprintf(config.pushAccount, sizeof config.pushAccount, "%s", path.c_str());
        if (c.path.empty()) writeAccount(c.doc);

        const std::string err = checkAccount();
        EXPECT_EQ(err, "Service account " + path + ": " + err.substr(err.find(": ") + 2)) << c.name;
        EXPECT_NE(err.find(c.fault), std::string::npos) << c.name << ": " << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << c.name << ": " << err;
        for (const auto& secret : secrets) EXPECT_EQ(err.find(secret), std::string::npos) << c.name << ": " << err;

        // The version already reported: pushes are not delivered, each with
        // its own line only.
        for (int i = 0; i < 2; ++i) {
            Outcome o = push("text", "phone", "");
            EXPECT_EQ(o.out, kStartLine) << c.name;
            EXPECT_EQ(o.err, o.unsent("no access token")) << c.name;
        }
        // A new version with the same fault is reported by the next push, once.
        if (c.path.empty()) {
            writeAccount(c.doc);
            Outcome changed = push("text", "phone", "");
            EXPECT_EQ(changed.err, err + changed.unsent("no access token")) << c.name;
            Outcome next = push("text", "phone", "");
            EXPECT_EQ(next.err, next.unsent("no access token")) << c.name;
        }
    }
    EXPECT_TRUE(server_->requests().empty());

    // A usable, private document: nothing to say, and pushes go out.
    std::snprintf(config.pushAccount, sizeof config.pushAccount, "%s", accountPath_.c_str());
    writeAccount(good);
    EXPECT_EQ(checkAccount(), "");
}

TEST_F(Push, AccountReadableByOthersIsWarnedAtStart) {
    for (mode_t mode : {0640, 0604, 0644}) {
        writeAccount(goodAccount(), mode);
        const std::string err = checkAccount();
        EXPECT_NE(err.find("Service account " + accountPath_ + ": readable by group or others"), std::string::npos)
            << std::oct << mode << ": " << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        // Pushes still go out, without repeating the warning.
        Outcome o = push("text", "phone", "");
        EXPECT_EQ(o.out, kStartLine);
        EXPECT_EQ(o.err, "");
    }
    for (mode_t mode : {0600, 0400, 0700}) {
        writeAccount(goodAccount(), mode);
        EXPECT_EQ(checkAccount(), "") << std::oct << mode;
    }
}

}  // namespace
