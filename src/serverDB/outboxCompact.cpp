// The outbox file's compaction: truncated once nothing waits, rewritten
// through a temporary file of its own once the sent lines outweigh the
// waiting ones.
#include "serverDB/outboxStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "function/console.h"
#include "function/handles.h"

using namespace outboxfile;

void Outbox::compact() {
    if (!fd_) return;
    if (pending_.empty()) {
        if (size_ == 0) return;
        if (ftruncate(fd_.get(), 0) != 0 || fdatasync(fd_.get()) != 0) {
            std::perror("outbox: truncate");
            return;
        }
        size_ = 0;
        sentBytes_ = 0;
        return;
    }
    if (sentBytes_ >= kRewriteBytes && sentBytes_ * 2 > size_) rewrite();
}

// Makes the temporary file of a rewrite: always a new regular file, never
// one found in its place (a leftover of a cut rewrite, or a link that would
// send the records elsewhere, is removed first; a name removed never touches
// what it named). -1 when none can be made.
int Outbox::makeTemporary(const std::string& tmp) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        const int fd = open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0 || errno != EEXIST || attempt > 0) {
            if (fd < 0) std::perror(("outbox: " + tmp).c_str());
            return fd;
        }
        struct stat st {};
        if (lstat(tmp.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            if (!tmpBlocked_)
                std::fprintf(stderr, "outbox: %s is a directory; it is left alone and the outbox is not compacted\n",
                             tmp.c_str());
            tmpBlocked_ = true;
            return -1;
        }
        if (!S_ISREG(st.st_mode))
            std::fprintf(stderr, "outbox: removed %s, %s in the way of the outbox's temporary file\n", tmp.c_str(),
                         fileKind(st));
        if (unlink(tmp.c_str()) != 0 && errno != ENOENT) {
            std::perror(("outbox: " + tmp).c_str());
            return -1;
        }
    }
    return -1;
}

bool Outbox::rewrite() {
    const std::string tmp = path_ + ".tmp";
    unique_fd file(makeTemporary(tmp));
    const int fd = file.get();
    if (fd < 0) return false;
    // Written in pieces, so that the rewrite holds no second copy of the outbox.
    std::vector<std::pair<off_t, size_t>> places;
    places.reserve(pending_.size());
    std::string piece;
    off_t written = 0;
    bool ok = true;
    for (size_t i = 0; i < pending_.size() && ok; ++i) {
        const std::string line = outboxLine(pending_[i].kind, pending_[i].data);
        places.emplace_back(written + static_cast<off_t>(piece.size()), line.size());
        piece += line;
        if (piece.size() >= kReadChunk || i + 1 == pending_.size()) {
            ok = writeAll(fd, piece.data(), piece.size(), written);
            written += static_cast<off_t>(piece.size());
            piece.clear();
        }
    }
    if (!ok || fdatasync(fd) != 0) {
        std::perror(("outbox: " + tmp).c_str());
        file.reset();
        unlink(tmp.c_str());
        return false;
    }
    // The rename puts a regular file of our own at the outbox's name, whatever stands there now.
    if (rename(tmp.c_str(), path_.c_str()) != 0) {
        std::perror(("outbox: " + path_).c_str());
        file.reset();
        unlink(tmp.c_str());
        return false;
    }
    syncDirectoryOf(path_);
    fd_ = std::move(file);  // the old file is closed
    for (size_t i = 0; i < pending_.size(); ++i) {
        pending_[i].offset = places[i].first;
        pending_[i].length = places[i].second;
    }
    size_ = written;
    sentBytes_ = 0;
    return true;
}
