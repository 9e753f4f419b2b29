// The hooks in force and their replacement for a scope.
#include "serverDB/seam.h"

#include <utility>

ServerEffects& serverEffects() {
    // Never destroyed: a door thread still running at exit may use it.
    static ServerEffects* effects = new ServerEffects();
    return *effects;
}

ScopedServerEffects::ScopedServerEffects(ServerEffects replacement)
    : saved_(std::exchange(serverEffects(), std::move(replacement))) {}

ScopedServerEffects::~ScopedServerEffects() { serverEffects() = std::move(saved_); }
