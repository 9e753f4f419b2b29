// The unit tests run with the real hooks in force and the push worker's and
// the door's threads started, as the program does; a test that wants other
// hooks scopes them (ScopedServerEffects).
#include <gtest/gtest.h>

#include "pushService/pushWorker.h"
#include "vexlon/door.h"
#include "vexlon/effects.h"

namespace {

class BoundEffects : public ::testing::Environment {
public:
    void SetUp() override {
        bindServerEffects();
        startPushWorker();
        ASSERT_EQ(doorStart(), 0);
    }
};

const ::testing::Environment* const kBoundEffects = ::testing::AddGlobalTestEnvironment(new BoundEffects);

}  // namespace
