// Local address choice over an interface list, and the short-reply sink.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "function/netProbe.h"
#include "function/writeCallback.h"

namespace {

// Builds a fake interface list in the order given.
class IfList {
public:
    // ifa_name and ifa_addr will point into names_ and addrs_, so both entries are stored before
    // push() builds the node. The address must be dotted IPv4 text, which inet_pton turns into
    // network byte order.
    void add(const char* name, const char* ipv4) {
        names_.emplace_back(name);
        auto& a = addrs_.emplace_back();
        memset(&a, 0, sizeof a);
        a.ss_family = AF_INET;
        inet_pton(AF_INET, ipv4, &reinterpret_cast<sockaddr_in*>(&a)->sin_addr);
        push(&a);
    }
    void add6(const char* name) {
        names_.emplace_back(name);
        auto& a = addrs_.emplace_back();
        memset(&a, 0, sizeof a);
        a.ss_family = AF_INET6;
        push(&a);
    }
    // getifaddrs may report an interface whose ifa_addr is null, so the selection has to test the
    // pointer before it reads the address family.
    void addNoAddress(const char* name) {
        names_.emplace_back(name);
        push(nullptr);
    }
    // The links are set here and not in push(), because a growing vector moves its nodes and would
    // leave earlier ifa_next pointers dangling. Take the head after the last add. The test i + 1 <
    // size also holds off an empty list, where size - 1 would wrap.
    const ifaddrs* head() {
        for (size_t i = 0; i + 1 < nodes_.size(); ++i) nodes_[i].ifa_next = &nodes_[i + 1];
        return nodes_.empty() ? nullptr : &nodes_[0];
    }

private:
    // Takes the name from names_.back(), so the caller must have appended it just before.
    void push(sockaddr_storage* a) {
        ifaddrs n {};
        n.ifa_name = const_cast<char*>(names_.back().c_str());
        n.ifa_addr = reinterpret_cast<sockaddr*>(a);
        nodes_.push_back(n);
    }
    // Deques, because growth at the end leaves references to existing elements valid, and the
    // nodes hold raw pointers to these names and addresses.
    std::deque<std::string> names_;
    std::deque<sockaddr_storage> addrs_;
    std::vector<ifaddrs> nodes_;
};

// The buffer starts as an empty string, so a list with no usable entry gives "".
std::string pick(IfList& l) {
    char out[25] = "";
    selectLocalIP(l.head(), out, sizeof out);
    return out;
}

TEST(LocalAddress, LastQualifyingEntryWins) {
    IfList l;
    l.add("lo", "127.0.0.1");
    l.add("eth0", "192.168.0.10");
    l.add("wlan0", "10.1.2.3");
    EXPECT_EQ(pick(l), "10.1.2.3");
}

TEST(LocalAddress, OnlyExactLoIsSkipped) {
    IfList a;
    a.add("eth0", "192.168.0.10");
    a.add("lo0", "127.0.0.2");
    EXPECT_EQ(pick(a), "127.0.0.2");
    IfList b;
    b.add("lo:1", "127.0.0.3");
    b.add("lo", "127.0.0.1");
    EXPECT_EQ(pick(b), "127.0.0.3");
}

TEST(LocalAddress, Ipv6AndMissingAddressesIgnored) {
    IfList l;
    l.add("lo", "127.0.0.1");
    l.add6("eth0");
    l.addNoAddress("tun0");
    EXPECT_EQ(pick(l), "");
    IfList m;
    m.add("eth0", "192.168.7.7");
    // The IPv6 entry comes after the match and must not clear it.
    m.add6("wlan0");
    EXPECT_EQ(pick(m), "192.168.7.7");
}

TEST(ShortReplySink, JoinsPiecesWithinCapacity) {
    char text[25] = "";
    TextSink sink{text, sizeof text};
    std::string a = "203.0.", b = "113.7";
    EXPECT_EQ(write_callback(a.data(), 1, a.size(), &sink), a.size());
    EXPECT_EQ(write_callback(b.data(), 1, b.size(), &sink), b.size());
    EXPECT_STREQ(text, "203.0.113.7");

    // A reply longer than the buffer fails the transfer (0 taken) instead of
    // being cut and used as if whole; a reply that just fits is taken.
    text[0] = '\0';
    std::string longReply(30, '9');
    EXPECT_EQ(write_callback(longReply.data(), 1, longReply.size(), &sink), 0u);
    EXPECT_TRUE(sink.overflowed);
    EXPECT_STREQ(text, "");
    TextSink fits{text, sizeof text};
    std::string full(24, '9');
    EXPECT_EQ(write_callback(full.data(), 1, full.size(), &fits), 24u);
    EXPECT_FALSE(fits.overflowed);
    EXPECT_EQ(std::string(text), full);
    EXPECT_EQ(write_callback(a.data(), 1, 1, &fits), 0u);  // one byte more
    EXPECT_TRUE(fits.overflowed);

    // A line feed is kept; a zero byte ends the copy of its chunk.
    text[0] = '\0';
    std::string withNl = "1.2.3.4\n";
    write_callback(withNl.data(), 1, withNl.size(), &sink);
    EXPECT_STREQ(text, "1.2.3.4\n");
    text[0] = '\0';
    std::string withZero("5.6\0junk", 8);
    EXPECT_EQ(write_callback(withZero.data(), 2, 4, &sink), 8u);
    EXPECT_STREQ(text, "5.6");
}

}  // namespace
