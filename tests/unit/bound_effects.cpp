// The unit tests run with the real hooks in force, as the program does; a test
// that wants others scopes them (ScopedServerEffects).
#include <gtest/gtest.h>

#include "vexlon/effects.h"

namespace {

class BoundEffects : public ::testing::Environment {
public:
    void SetUp() override { bindServerEffects(); }
};

const ::testing::Environment* const kBoundEffects = ::testing::AddGlobalTestEnvironment(new BoundEffects);

}  // namespace
