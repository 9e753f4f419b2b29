// Schedule checks from the two places that ask for them, one at a time.
//
// The main loop's timer runs its check on its own thread and waits for a check
// that is under way to end first. A poke from the server link only asks for a
// check: a worker thread runs it, and pokes that arrive while a check is
// running fold into one more check after it. Every poke is answered by a check
// that starts after the poke was asked for, and no two checks overlap.
#pragma once

// The main loop's periodic check, on the calling thread, once no other check
// is running. A main-loop caller waiting here goes before the next poke check,
// and its check also answers the pokes asked for until it starts.
void runScheduleCheck();

// A poke: asks for one check and returns at once. The worker sets chkSchTime
// right before the check it runs; without a worker the main loop's next check
// answers it. Ignored once stop_flag is set.
void requestScheduleCheck();

// Starts the poke worker if it is not running. The worker waits without
// waking while nothing is asked, and ends at the stop (wakeScheduleWorker).
void startScheduleWorker();

// Wakes the worker so that it sees stop_flag and ends once no check of its own
// is running. Safe to call any number of times.
void wakeScheduleWorker();

// True while a check runs or a poke waits for one.
bool scheduleCheckBusy();
