#include "serverDB/endpoints.h"

// Endpoint page of each request kind; kinds 4 and 8 have none and post to the base itself.
char aspFile[10][30] = {
    "updateDoorStatus.asp",   // 0
    "getNoti.asp",            // 1
    "schedule.asp",           // 2
    "checkBlack.asp",         // 3
    "",                       // 4
    "insertCIDLog.asp",       // 5
    "updateCIDSchedule.asp",  // 6
    "insertCIDINDATA.asp",    // 7
    "",                       // 8
    "updateVersion.asp",      // 9
};
