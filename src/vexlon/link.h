// The standing TCP link to the server. The shared state and giving the link
// up are in link.cpp, connectSock in linkConnect.cpp, connecTry (the
// supervisor, with rx and tx) in linkSupervisor.cpp, recv_thread in
// linkReceiver.cpp, send_thread and the outbound slot in linkSender.cpp.
#pragma once
#include <atomic>
#include <pthread.h>

extern char serverIP[25];
extern int serverPort;
extern std::atomic<int> sock;           // -1 when there is none
extern std::atomic<int> connectSockOK;  // 1: link down, connect; 0: up
extern std::atomic<pthread_t> rx;       // receiver, 0 when none
extern std::atomic<pthread_t> tx;       // sender, 0 when none
extern char buffer[512];                // outbound text slot

int connectSock(int timeoutSeconds);
void* connecTry(void*);
void* recv_thread(void*);
void* send_thread(void*);

// Takes the socket out of sock in one exchange, closes it once, marks the link down.
void giveUpLink();
// Shutdown: shuts the socket down (waking the receiver) and closes it once,
// then wakes the other link threads as wakeLinkThreads() does.
void closeLinkForShutdown();

// Wakes the sender, the supervisor and the poke worker so that they see a
// stop_flag set since they went to sleep (they sleep until there is work).
// A signal handler cannot do this; the thread that sees the stop calls it.
void wakeLinkThreads();

// The outbound slot: a writer that has filled buffer (first byte last) wakes
// the sender with notifyLinkSender(). queueLinkText() does both for a text,
// cut to 511 bytes; false when the text is empty or the slot still holds the
// last text.
void notifyLinkSender();
bool queueLinkText(const char* text);
