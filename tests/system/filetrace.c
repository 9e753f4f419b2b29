/*
 * Records the file operations a process makes on the outbox, for the
 * crash-state test (test_outbox_crash.py). Loaded with LD_PRELOAD beside the
 * fake GPIO chip; it changes nothing the process sees, unless asked to drop
 * syncs (below).
 *
 *   FILETRACE_LOG (required)  the file the lines are appended to
 *   FILETRACE_DROP            "append-sync": an fdatasync or fsync that follows
 *                             a write which made its file longer is not made
 *                             (it returns 0 and is logged as "dropped"): the
 *                             unsynced variant that the test must catch
 *
 * Watched: files whose name begins with "outbox" and directories opened with
 * O_DIRECTORY (for their syncs). One line per call that succeeded, under one
 * mutex, so the order of the lines is the order of the calls:
 *
 *   <ns> open <fd> <created 0|1> <dir 0|1> <path>
 *   <ns> write <fd> <offset> <hex bytes>
 *   <ns> trunc <fd> <length>
 *   <ns> sync <fd>            (fsync or fdatasync; of a directory too)
 *   <ns> dropped <fd>
 *   <ns> rename <old> <new>
 *   <ns> unlink <path>
 *   <ns> close <fd>
 *
 * <ns> is CLOCK_MONOTONIC in nanoseconds, taken after the call returned.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#define MAX_FD 4096

enum { NONE = 0, FILE_FD = 1, DIR_FD = 2 };

static pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
static int logFd = -1;
/* Read without the lock by the calls on every descriptor, so atomic. */
static unsigned char kinds[MAX_FD];
static unsigned char grown[MAX_FD];  /* the last write on it made the file longer */

static int kindOf(int fd) { return __atomic_load_n(&kinds[fd], __ATOMIC_RELAXED); }
static void setKind(int fd, int k) { __atomic_store_n(&kinds[fd], (unsigned char)k, __ATOMIC_RELAXED); }
static int grew(int fd) { return __atomic_load_n(&grown[fd], __ATOMIC_RELAXED); }
static void setGrew(int fd, int g) { __atomic_store_n(&grown[fd], (unsigned char)g, __ATOMIC_RELAXED); }

#define REAL(ret, name, ...)                                            \
    static ret (*real_##name)(__VA_ARGS__);                             \
    static void load_##name(void) {                                     \
        if (!real_##name) real_##name = (ret (*)(__VA_ARGS__))dlsym(RTLD_NEXT, #name); \
    }

REAL(int, open, const char*, int, ...)
REAL(int, open64, const char*, int, ...)
REAL(int, openat, int, const char*, int, ...)
REAL(int, openat64, int, const char*, int, ...)
REAL(ssize_t, write, int, const void*, size_t)
REAL(ssize_t, pwrite, int, const void*, size_t, off_t)
REAL(ssize_t, pwrite64, int, const void*, size_t, off_t)
REAL(int, ftruncate, int, off_t)
REAL(int, ftruncate64, int, off_t)
REAL(int, fsync, int)
REAL(int, fdatasync, int)
REAL(int, rename, const char*, const char*)
REAL(int, renameat, int, const char*, int, const char*)
REAL(int, unlink, const char*)
REAL(int, unlinkat, int, const char*, int)
REAL(int, close, int)

static void emit(const char* p, size_t n) {
    while (n > 0) {
        const long w = syscall(SYS_write, logFd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        p += w;
        n -= (size_t)w;
    }
}

/* One line: the time stamp, then the formatted text, then hex bytes if any. */
static void logLine(const void* bytes, size_t n, const char* fmt, ...) {
    if (logFd < 0) return;
    const int saved = errno;
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    char head[8192];
    int len = snprintf(head, sizeof head, "%lld ", (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec);
    va_list ap;
    va_start(ap, fmt);
    len += vsnprintf(head + len, sizeof head - (size_t)len, fmt, ap);
    va_end(ap);
    if (len >= (int)sizeof head) len = (int)sizeof head - 1;
    emit(head, (size_t)len);
    static const char hex[] = "0123456789abcdef";
    char piece[8192];
    const unsigned char* b = bytes;
    size_t at = 0;
    for (size_t i = 0; i < n; ++i) {
        piece[at++] = hex[b[i] >> 4];
        piece[at++] = hex[b[i] & 15];
        if (at == sizeof piece) {
            emit(piece, at);
            at = 0;
        }
    }
    piece[at++] = '\n';
    emit(piece, at);
    errno = saved;
}

__attribute__((constructor)) static void start(void) {
    const char* path = getenv("FILETRACE_LOG");
    if (path && *path)
        logFd = (int)syscall(SYS_openat, AT_FDCWD, path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
}

static int dropping(void) {
    const char* d = getenv("FILETRACE_DROP");
    return d && strcmp(d, "append-sync") == 0;
}

static int watchedName(const char* path) {
    if (!path) return 0;
    const char* base = strrchr(path, '/');
    base = base ? base + 1 : path;
    return strncmp(base, "outbox", 6) == 0;
}

static int inRange(int fd) { return fd >= 0 && fd < MAX_FD; }

/* Before an open: whether the name exists (so that a create shows). */
static int exists(int dirfd, const char* path) {
    struct stat st;
    return fstatat(dirfd, path, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

static int afterOpen(int fd, const char* path, int flags, int existed) {
    const int dir = (flags & O_DIRECTORY) != 0;
    if (fd < 0 || !inRange(fd) || (!dir && !watchedName(path))) return fd;
    pthread_mutex_lock(&mu);
    setKind(fd, dir ? DIR_FD : FILE_FD);
    setGrew(fd, 0);
    logLine(NULL, 0, "open %d %d %d %s", fd, !existed, dir, path);
    pthread_mutex_unlock(&mu);
    return fd;
}

/* open and openat, in both their names: the mode is there only with
   O_CREAT or O_TMPFILE. The arguments after dirfd are the real call's. */
#define OPEN_BODY(name, dirfd, ...)                                            \
    {                                                                          \
        va_list ap;                                                            \
        va_start(ap, flags);                                                   \
        const mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? (mode_t)va_arg(ap, int) : 0; \
        va_end(ap);                                                            \
        load_##name();                                                         \
        const int existed = exists(dirfd, path);                               \
        return afterOpen(real_##name(__VA_ARGS__), path, flags, existed);      \
    }

int open(const char* path, int flags, ...) OPEN_BODY(open, AT_FDCWD, path, flags, mode)
int open64(const char* path, int flags, ...) OPEN_BODY(open64, AT_FDCWD, path, flags, mode)
int openat(int dirfd, const char* path, int flags, ...) OPEN_BODY(openat, dirfd, dirfd, path, flags, mode)
int openat64(int dirfd, const char* path, int flags, ...) OPEN_BODY(openat64, dirfd, dirfd, path, flags, mode)

static off_t sizeOf(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 ? st.st_size : 0;
}

static int watchedFile(int fd) { return inRange(fd) && kindOf(fd) == FILE_FD; }

static void afterWrite(int fd, const void* buf, ssize_t w, off_t at, off_t before) {
    if (w <= 0) return;
    pthread_mutex_lock(&mu);
    setGrew(fd, at + w > before);
    logLine(buf, (size_t)w, "write %d %lld ", fd, (long long)at);
    pthread_mutex_unlock(&mu);
}

ssize_t write(int fd, const void* buf, size_t n) {
    load_write();
    if (!watchedFile(fd)) return real_write(fd, buf, n);
    const off_t at = lseek(fd, 0, SEEK_CUR), before = sizeOf(fd);
    const ssize_t w = real_write(fd, buf, n);
    afterWrite(fd, buf, w, at, before);
    return w;
}

#define PWRITE_BODY(name)                                                      \
    {                                                                          \
        load_##name();                                                         \
        if (!watchedFile(fd)) return real_##name(fd, buf, n, at);              \
        const off_t before = sizeOf(fd);                                       \
        const ssize_t w = real_##name(fd, buf, n, at);                         \
        afterWrite(fd, buf, w, at, before);                                    \
        return w;                                                              \
    }

ssize_t pwrite(int fd, const void* buf, size_t n, off_t at) PWRITE_BODY(pwrite)
ssize_t pwrite64(int fd, const void* buf, size_t n, off_t at) PWRITE_BODY(pwrite64)

static int afterTruncate(int fd, off_t length, int rc) {
    if (rc == 0 && watchedFile(fd)) {
        pthread_mutex_lock(&mu);
        setGrew(fd, 0);
        logLine(NULL, 0, "trunc %d %lld", fd, (long long)length);
        pthread_mutex_unlock(&mu);
    }
    return rc;
}

int ftruncate(int fd, off_t length) {
    load_ftruncate();
    return afterTruncate(fd, length, real_ftruncate(fd, length));
}

int ftruncate64(int fd, off_t length) {
    load_ftruncate64();
    return afterTruncate(fd, length, real_ftruncate64(fd, length));
}

static int syncCall(int fd, int (*real)(int)) {
    if (!inRange(fd) || kindOf(fd) == NONE) return real(fd);
    if (kindOf(fd) == FILE_FD && grew(fd) && dropping()) {
        pthread_mutex_lock(&mu);
        logLine(NULL, 0, "dropped %d", fd);
        pthread_mutex_unlock(&mu);
        return 0;
    }
    const int rc = real(fd);
    if (rc == 0) {
        pthread_mutex_lock(&mu);
        setGrew(fd, 0);
        logLine(NULL, 0, "sync %d", fd);
        pthread_mutex_unlock(&mu);
    }
    return rc;
}

int fsync(int fd) {
    load_fsync();
    return syncCall(fd, real_fsync);
}

int fdatasync(int fd) {
    load_fdatasync();
    return syncCall(fd, real_fdatasync);
}

static int afterRename(const char* from, const char* to, int rc) {
    if (rc == 0 && (watchedName(from) || watchedName(to))) {
        pthread_mutex_lock(&mu);
        logLine(NULL, 0, "rename %s %s", from, to);
        pthread_mutex_unlock(&mu);
    }
    return rc;
}

int rename(const char* from, const char* to) {
    load_rename();
    return afterRename(from, to, real_rename(from, to));
}

int renameat(int fromDir, const char* from, int toDir, const char* to) {
    load_renameat();
    return afterRename(from, to, real_renameat(fromDir, from, toDir, to));
}

static int afterUnlink(const char* path, int rc) {
    if (rc == 0 && watchedName(path)) {
        pthread_mutex_lock(&mu);
        logLine(NULL, 0, "unlink %s", path);
        pthread_mutex_unlock(&mu);
    }
    return rc;
}

int unlink(const char* path) {
    load_unlink();
    return afterUnlink(path, real_unlink(path));
}

int unlinkat(int dirfd, const char* path, int flags) {
    load_unlinkat();
    return afterUnlink(path, real_unlinkat(dirfd, path, flags));
}

int close(int fd) {
    load_close();
    if (!inRange(fd)) return real_close(fd);
    /* Under the lock, so that a descriptor number handed out again by an open
       on another thread is recorded after this close. */
    pthread_mutex_lock(&mu);
    const int watched = kindOf(fd) != NONE;
    const int rc = real_close(fd);
    if (watched) {
        setKind(fd, NONE);
        logLine(NULL, 0, "close %d", fd);
    }
    pthread_mutex_unlock(&mu);
    return rc;
}
