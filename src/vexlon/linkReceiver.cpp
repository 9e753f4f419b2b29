// The link's receiver: reads what the server sends on the current connection
// and turns each poke (a chunk that does not begin with a zero byte) into a
// request for a schedule check, run on the poke worker; it gives the link up
// when the server closes the connection, an error ends it or it is given up.
#include "vexlon/link.h"
#include "vexlon/linkInternal.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

#include "serverDB/scheduleRunner.h"
#include "function/runState.h"

using linkinternal::loseLink;

void* recv_thread(void*) {
    const int fd = sock.load();
    char buf[512];
    while (stop_flag.load() == 0 && fd != -1 && sock.load() == fd) {
        const ssize_t n = ::recv(fd, buf, sizeof buf - 1, 0);
        if (n <= 0) {  // closed by the server, an error, or given up
            const int err = errno;
            loseLink(fd, n == 0 ? "closed by the server" : std::strerror(err));
            break;
        }
        buf[n] = '\0';
        // The check runs on the poke worker, so this thread goes on reading:
        // a flood does not back up, and a lost link is seen during a check.
        // The worker sets chkSchTime when the check starts.
        if (buf[0] != 0) requestScheduleCheck();
        ::usleep(1000);
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
            loseLink(fd, std::strerror(err != 0 ? err : errno));
            ::usleep(1000);
            break;
        }
    }
    giveUpLink();
    return nullptr;
}
