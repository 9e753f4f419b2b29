// Journal priorities on the console: which descriptor counts as the journal,
// and the "<N>" in front of every line of a stream that is.
#include "function/console.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

// A pipe whose write end carries a journal stream; read() takes what has
// been written so far.
class JournalPipe {
public:
    // If the pipe cannot be made, both descriptors stay -1 and the stream stays null, so each test
    // asserts on stream() before it prints.
    explicit JournalPipe(int defaultPriority, int mode = _IOLBF) {
        if (pipe2(fds_, O_CLOEXEC) != 0) return;
        // The write end stays open while read() runs, so an empty pipe gives no end of file;
        // without O_NONBLOCK the last read would wait forever.
        fcntl(fds_[0], F_SETFL, O_NONBLOCK);
        // Nothing drains the pipe while a test prints. The thread test writes 8000 lines of up to
        // 22 bytes, about 176 kB, which would block its writers in a pipe of the usual 64 KiB.
        fcntl(fds_[1], F_SETPIPE_SZ, 1 << 20);
        stream_ = journalStream(fds_[1], defaultPriority, mode);
    }
    ~JournalPipe() {
        // The stream is closed before the descriptors because fclose still flushes what is
        // buffered.
        if (stream_) std::fclose(stream_);
        close(fds_[0]);
        close(fds_[1]);
    }
    FILE* stream() const { return stream_; }
    std::string read() {
        // Text still in the stream's buffer has to reach the pipe first, or the loop below would
        // miss it.
        std::fflush(stream_);
        std::string out;
        char buf[4096];
        ssize_t n;
        while ((n = ::read(fds_[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
        return out;
    }

private:
    int fds_[2] = {-1, -1};
    FILE* stream_ = nullptr;
};

}  // namespace

TEST(Console, JournalIsTheDescriptorNamedByDeviceAndInode) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    struct stat st;
    ASSERT_EQ(fstat(fds[1], &st), 0);
    const std::string dev = std::to_string(st.st_dev), ino = std::to_string(st.st_ino);
    // One above the real inode keeps the text well formed, so only the comparison of the numbers
    // can refuse it.
    const std::string other = std::to_string(st.st_ino + 1);
    const struct {
        // The label shown when a case fails; the string under test is text.
        const char* value;
        std::string text;
        bool journal;
    } cases[] = {
        {"exact", dev + ":" + ino, true},
        {"other inode", dev + ":" + other, false},
        {"other device", std::to_string(st.st_dev + 1) + ":" + ino, false},
        {"inode only", ino, false},
        {"empty", "", false},
        {"colon only", ":", false},
        {"no inode", dev + ":", false},
        {"trailing text", dev + ":" + ino + "x", false},
        {"blank inside", dev + ": " + ino, false},
        {"negative device", "-" + dev + ":" + ino, false},
        {"overflow", "99999999999999999999999:" + ino, false},
    };
    for (const auto& c : cases) EXPECT_EQ(consoleIsJournal(fds[1], c.text.c_str()), c.journal) << c.value;
    // Null has a check of its own because the std::string in the table cannot hold it.
    EXPECT_FALSE(consoleIsJournal(fds[1], nullptr));
    // The same value names no other descriptor, and a closed one is nothing.
    const int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    EXPECT_FALSE(consoleIsJournal(devnull, (dev + ":" + ino).c_str()));
    close(devnull);
    close(fds[0]);
    close(fds[1]);
    // This has to follow the close directly: a descriptor opened in between could be given the
    // same number.
    EXPECT_FALSE(consoleIsJournal(fds[1], (dev + ":" + ino).c_str()));
}

TEST(Console, EveryLineBeginsWithItsPriority) {
    const struct {
        const char* name;
        int defaultPriority;
        std::function<void(FILE*)> print;
        std::string expected;
        // Cases that leave this out run line-buffered; the last one sets _IONBF.
        int mode = _IOLBF;
    } cases[] = {
        {"one line, default", LOG_INFO, [](FILE* f) { std::fputs("Running...\n", f); }, "<6>Running...\n"},
        {"stream default 4", LOG_WARNING, [](FILE* f) { std::fputs("curl failed\n", f); }, "<4>curl failed\n"},
        {"two lines in one write", LOG_INFO, [](FILE* f) { std::fputs("a\nb\n", f); }, "<6>a\n<6>b\n"},
        {"a line in pieces", LOG_INFO,
         [](FILE* f) {
             std::fputs("ab", f);
             // The flush pushes out half a line. The rest must join it without a second prefix, so
             // "ab" and "c\n" give one "<6>abc".
             std::fflush(f);
             std::fputs("c\n", f);
         },
         "<6>abc\n"},
        {"empty line", LOG_INFO, [](FILE* f) { std::fputs("\n", f); }, "<6>\n"},
        {"tagged", LOG_INFO, [](FILE* f) { fprintfAt(f, LOG_ERR, "Open chip failed: %s\n", "x"); },
         "<3>Open chip failed: x\n"},
        {"tagged then untagged", LOG_INFO,
         [](FILE* f) {
             // The priority given here covers this call's line only; the next line falls back to
             // the stream's default, 6.
             fprintfAt(f, LOG_NOTICE, "door open\n");
             std::fputs("Internet OK\n", f);
         },
         "<5>door open\n<6>Internet OK\n"},
        {"scope, innermost counts", LOG_INFO,
         [](FILE* f) {
             LinePriority outer(LOG_WARNING);
             std::fputs("outer\n", f);
             {
                 // The inner scope ends at its brace, and the outer priority, 4, applies again to
                 // the line after it.
                 LinePriority inner(LOG_ERR);
                 std::fputs("inner\n", f);
             }
             std::fputs("outer again\n", f);
         },
         "<4>outer\n<3>inner\n<4>outer again\n"},
        {"out of range is clamped", LOG_INFO, [](FILE* f) { fprintfAt(f, 12, "x\n"); }, "<7>x\n"},
        {"text that looks like a prefix", LOG_INFO, [](FILE* f) { std::fputs("<3>x\n", f); }, "<6><3>x\n"},
        {"unbuffered stream", LOG_WARNING,
         [](FILE* f) {
             // This write ends inside a line: "x" is complete and "y" is left open. The next write
             // continues it, so "yz" carries one prefix.
             std::fputs("x\ny", f);
             std::fputs("z\n", f);
         },
         "<4>x\n<4>yz\n", _IONBF},
    };
    for (const auto& c : cases) {
        // A new pipe for each case keeps a line or priority left by one case out of the next.
        JournalPipe p(c.defaultPriority, c.mode);
        ASSERT_NE(p.stream(), nullptr) << c.name;
        c.print(p.stream());
        EXPECT_EQ(p.read(), c.expected) << c.name;
    }
}

TEST(Console, PerrorLinesCarryTheirPriority) {
    JournalPipe p(LOG_WARNING, _IONBF);
    ASSERT_NE(p.stream(), nullptr);
    // The stream is asserted before the swap, so a failed assertion cannot leave stderr replaced.
    // It is put back before p goes out of scope and closes the stream.
    FILE* saved = stderr;
    stderr = p.stream();
    // errno is set right before each call, and to different values, so each line must show the
    // error of its own moment.
    errno = ENOENT;
    perrorAt(LOG_ERR, "포트 열기 실패");
    errno = EIO;
    std::perror("outbox: write");
    stderr = saved;
    EXPECT_EQ(p.read(), std::string("<3>포트 열기 실패: ") + std::strerror(ENOENT) + "\n<4>outbox: write: " +
                            std::strerror(EIO) + "\n");
}

TEST(Console, LinesFromSeveralThreadsKeepTheirOwnPriority) {
    JournalPipe p(LOG_INFO);
    ASSERT_NE(p.stream(), nullptr);
    constexpr int kLines = 2000;
    // A priority of -1 marks the thread that prints with plain fprintf and so must get the
    // stream's default, LOG_INFO.
    const int priorities[] = {LOG_ERR, LOG_WARNING, LOG_NOTICE, -1};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // t is copied because the loop changes it while the threads run; the rest is taken by
        // reference and outlives them through the join.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kLines; ++i) {
                if (priorities[t] < 0) std::fprintf(p.stream(), "thread %d line %d\n", t, i);
                else fprintfAt(p.stream(), priorities[t], "thread %d line %d\n", t, i);
            }
        });
    }
    for (auto& th : threads) th.join();
    const std::string out = p.read();
    // For each thread, the line number expected next.
    std::vector<int> seen(4, 0);
    size_t start = 0;
    while (start < out.size()) {
        const size_t end = out.find('\n', start);
        ASSERT_NE(end, std::string::npos) << "the output ends inside a line";
        const std::string line = out.substr(start, end - start);
        start = end + 1;
        int prio = -1, t = -1, i = -1;
        ASSERT_EQ(std::sscanf(line.c_str(), "<%d>thread %d line %d", &prio, &t, &i), 3) << line;
        ASSERT_TRUE(t >= 0 && t < 4) << line;
        EXPECT_EQ(prio, priorities[t] < 0 ? LOG_INFO : priorities[t]) << line;
        EXPECT_EQ(i, seen[t]) << "lines of one thread keep their order: " << line;
        // Counting on from the line just seen makes a gap fail once: if 5 is expected and 7 comes,
        // the next expected is 8.
        seen[t] = i + 1;
    }
    // Lines missing from a thread's end leave no gap to notice above; only this total shows them.
    EXPECT_EQ(seen, std::vector<int>(4, kLines));
}
