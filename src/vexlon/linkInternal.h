// Server link: what the shutdown and the tests need beyond link.h.
#pragma once
#include <atomic>
#include <pthread.h>

// Takes the handle out of h in one exchange (leaving 0) and detaches that
// thread. A handle is taken once, by this or by the supervisor's reaping, so
// each sender and receiver thread is joined or detached exactly once.
void detachLinkThread(std::atomic<pthread_t>& h);
