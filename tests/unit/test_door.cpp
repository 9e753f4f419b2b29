// The door's holds without callers: plans and fail-open keep each other's
// door open, and the door closes only when the last of them ends.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vexlon/door.h"

namespace {

struct Step {
    const char* what;
    void (*act)();
    bool open;
    const char* reason;
};

TEST(DoorHolds, PlansAndFailOpenCloseOnlyWithTheLastHold) {
    // From a closed door with no hold.
    doorFailOpen(false);
    doorPlan(0, 5);
    ASSERT_FALSE(doorIsOpen());

    const std::vector<Step> steps = {
        {"weekly plan opens", [] { doorPlan(1, 3); }, true, "schedule (weekly plan)"},
        {"the same plan again changes nothing", [] { doorPlan(1, 3); }, true, "schedule (weekly plan)"},
        {"a row without a kind keeps the plan", [] { doorPlan(1, 0); }, true, "schedule (weekly plan)"},
        {"one-day plan takes over", [] { doorPlan(1, 4); }, true, "schedule (one-day plan)"},
        {"internet lost", [] { doorFailOpen(true); }, true, "internet unreachable"},
        {"plan ends: fail-open still holds", [] { doorPlan(0, 5); }, true, "internet unreachable"},
        {"a failing check again", [] { doorFailOpen(true); }, true, "internet unreachable"},
        {"internet back: nothing holds", [] { doorFailOpen(false); }, false, "internet back"},
        {"a schedule close of a closed door", [] { doorPlan(0, 5); }, false, "internet back"},
        {"manual open", [] { doorPlan(1, 1); }, true, "manual command"},
        {"internet lost under a manual open", [] { doorFailOpen(true); }, true, "internet unreachable"},
        {"internet back: the manual open holds", [] { doorFailOpen(false); }, true, "manual command"},
        {"manual close", [] { doorPlan(0, 2); }, false, "manual command"},
        {"a kind-less open with no plan is manual", [] { doorPlan(1, 0); }, true, "manual command"},
        {"schedule close", [] { doorPlan(0, 5); }, false, "schedule"},
    };
    for (const Step& s : steps) {
        s.act();
        EXPECT_EQ(doorIsOpen(), s.open) << s.what;
        EXPECT_EQ(doorReason(), s.reason) << s.what;
    }
}

}  // namespace
