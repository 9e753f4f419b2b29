// The link's sender over a socket pair: the event line cut to 511 bytes, a
// failed send giving the link up, the outbound slot, and the sender sleeping
// until there is work and ending at once when the link goes away.
#include <gtest/gtest.h>

#include <dirent.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include "link_test_support.h"
#include "serverDB/registry.h"
#include "vexlon/controller.h"
#include "vexlon/link.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Thread ids of this process.
std::set<int> taskIds() {
    std::set<int> ids;
    if (DIR* d = opendir("/proc/self/task")) {
        while (const dirent* e = readdir(d))
            if (e->d_name[0] != '.') ids.insert(std::atoi(e->d_name));
        closedir(d);
    }
    return ids;
}

// Voluntary plus involuntary context switches of thread tid: how often it ran.
long switchesOf(int tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/status");
    long total = 0;
    std::string key;
    long value = 0;
    while (in >> key) {
        if (key == "voluntary_ctxt_switches:" || key == "nonvoluntary_ctxt_switches:") {
            in >> value;
            total += value;
        }
    }
    return total;
}

struct EventCase {
    const char* fid;
    size_t textLength;  // of the waiting text, filled with 'x'
    size_t lineLength;  // bytes the server must receive
};

TEST_F(LinkPair, SenderFormsTheEventLineCutTo511) {
    const EventCase cases[] = {
        {"0001", 4, 4 + 19 + 4},
        {"0001", 488, 511},   // exactly fits
        {"0001", 489, 511},   // one over: cut
        {"0001", 511, 511},   // the fullest buffer
        {"", 511, 511},
        {"", 0, 0},           // empty slot: nothing is sent
    };
    const std::regex stamp(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})");
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("fid=\"") + c.fid + "\" text=" + std::to_string(c.textLength));
        std::snprintf(g_result.fid, sizeof g_result.fid, "%s", c.fid);
        std::memset(buffer, 0, sizeof buffer);
        std::memset(buffer, 'x', c.textLength);
        connectSockOK.store(0);
        sock.store(ours);

        const pthread_t t = start(send_thread);
        const std::string got = readFor(peer, c.lineLength + 1, 300ms);
        EXPECT_EQ(got.size(), c.lineLength);
        if (c.lineLength > 0) {
            const size_t f = std::strlen(c.fid);
            EXPECT_EQ(got.substr(0, f), c.fid);
            EXPECT_TRUE(std::regex_match(got.substr(f, 19), stamp)) << got.substr(f, 19);
            EXPECT_EQ(got.substr(f + 19), std::string(c.lineLength - f - 19, 'x'));
        }
        EXPECT_EQ(buffer[0], 0) << "the slot is emptied when the text is taken";

        // Marking the link down and waking the sender ends it.
        connectSockOK.store(1);
        notifyLinkSender();
        EXPECT_TRUE(joinWithin(t, 1000ms));
    }
}

TEST_F(LinkPair, FailedSendGivesTheLinkUp) {
    std::snprintf(g_result.fid, sizeof g_result.fid, "%s", "0001");
    close(peer);  // the server end is gone: the send fails with EPIPE, no signal
    peer = -1;
    std::strcpy(buffer, "EVENT");
    const pthread_t t = start(send_thread);
    EXPECT_TRUE(joinWithin(t, 2000ms));
    EXPECT_EQ(sock.load(), -1);
    EXPECT_EQ(connectSockOK.load(), 1);
}

// A socket pair of its own per case, for cases that give the link up (which
// leaves a placeholder on our number until it is closed here).
struct OwnPair {
    OwnPair() {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        ours = sv[0];
        peer = sv[1];
    }
    ~OwnPair() {
        close(ours);
        close(peer);
    }
    int ours = -1;
    int peer = -1;
};

TEST_F(LinkPair, SenderSleepsUntilATextIsQueuedThenSendsItAtOnce) {
    std::snprintf(g_result.fid, sizeof g_result.fid, "%s", "0001");
    // Without a sender the slot takes one text and refuses the next.
    EXPECT_FALSE(queueLinkText(""));
    EXPECT_TRUE(queueLinkText("FIRST"));
    EXPECT_FALSE(queueLinkText("SECOND")) << "the slot still holds FIRST";
    EXPECT_STREQ(buffer, "FIRST");

    const std::set<int> before = taskIds();
    const pthread_t t = start(send_thread);
    EXPECT_EQ(readFor(peer, 4 + 19 + 5, 1000ms).substr(23), "FIRST");
    std::set<int> added;
    for (int id : taskIds())
        if (!before.count(id)) added.insert(id);
    ASSERT_EQ(added.size(), 1u) << "the sender's thread id";
    const int tid = *added.begin();

    // Idle, the sender does not wake: a 10 ms poll would run about 50 times.
    std::this_thread::sleep_for(100ms);
    const long idleFrom = switchesOf(tid);
    std::this_thread::sleep_for(500ms);
    EXPECT_LE(switchesOf(tid) - idleFrom, 2) << "the idle sender woke up";
    EXPECT_EQ(readFor(peer, 1, 50ms), "");

    // A queued text goes out as soon as it is queued.
    for (const char* text : {"EVENT", "X"}) {
        SCOPED_TRACE(text);
        const auto t0 = Clock::now();
        ASSERT_TRUE(queueLinkText(text));
        const std::string got = readFor(peer, 23 + std::strlen(text), 1000ms);
        const auto took = Clock::now() - t0;
        EXPECT_EQ(got.substr(0, 4), "0001");
        EXPECT_EQ(got.substr(23), text);
        EXPECT_LT(took, 100ms * kSlow);
    }
    giveUpLink();
    EXPECT_TRUE(joinWithin(t, 1000ms));
}

struct EndCase {
    const char* name;
    void (*end)();
};

TEST(LinkSender, EndsWithinTenMillisecondsOfTheLinkGoingAway) {
    // The bound is the sender's 10 ms; sanitizer builds get 50 ms.
    const auto bound = kSlow > 1 ? 50ms : 10ms;
    const EndCase cases[] = {
        {"given up", [] { giveUpLink(); }},
        {"shutdown", [] { closeLinkForShutdown(); }},
        {"stop", [] {
             stop_flag.store(1);
             wakeLinkThreads();
         }},
    };
    std::memset(buffer, 0, sizeof buffer);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OwnPair pair;
        stop_flag.store(0);
        sock.store(pair.ours);
        connectSockOK.store(0);
        pthread_t t{};
        ASSERT_EQ(pthread_create(&t, nullptr, send_thread, nullptr), 0);
        std::this_thread::sleep_for(50ms);  // asleep, with nothing to send

        const auto t0 = Clock::now();
        c.end();
        const bool ended = joinWithin(t, 2000ms);
        const auto took = Clock::now() - t0;
        EXPECT_TRUE(ended);
        EXPECT_LE(took, bound) << std::chrono::duration<double, std::milli>(took).count() << " ms";
        sock.store(-1);
    }
    stop_flag.store(0);
    connectSockOK.store(1);
}

}  // namespace
