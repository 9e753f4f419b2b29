# Thin wrapper over CMake and the test runners.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
BUILD ?= build
CMAKE_FLAGS ?=

.PHONY: all bootstrap build test test-plain asan tsan asan-build tsan-build test-builds \
        test-suites stress model demo fuzz soak bench clean

all: build

bootstrap:
	scripts/bootstrap

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)

build: bootstrap $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

# The plain, ASan+UBSan and TSan builds are made side by side, then the unit
# and system tests of all three run side by side (tools/suites.py), and the
# 64-bit Arm unit tests where the cross toolchain is installed beside them.
# The system tests mostly wait on the controller's fixed pauses, so each
# suite runs many tests at once; the worker count follows the cores.
test: bootstrap
	$(MAKE) --no-print-directory -j 3 test-builds
	$(MAKE) --no-print-directory -j 2 test-suites test-arm64-if-present

test-builds: build asan-build tsan-build

test-suites:
	tools/suites.py $(BUILD) build-asan build-tsan

test-plain: build
	cd $(BUILD) && ctest --output-on-failure

asan-build:
	cmake -S . -B build-asan -DVEXLON_SANITIZE=address
	cmake --build build-asan -j $(JOBS)

tsan-build:
	cmake -S . -B build-tsan -DVEXLON_SANITIZE=thread
	cmake --build build-tsan -j $(JOBS)

asan: bootstrap asan-build
	cd build-asan && ctest --output-on-failure

tsan: bootstrap tsan-build
	cd build-tsan && ctest --output-on-failure

# The system suites of the plain and the ASan build side by side while one
# busy process per core loads the machine (started and ended here);
# STRESS_ROUNDS=3 runs it three times in a row. The outbox's crash-state
# test checks every state it builds here, not a few dozen.
STRESS_ROUNDS ?= 1
stress: bootstrap
	$(MAKE) --no-print-directory -j 2 build asan-build
	VEXLON_CRASH_STATES=all tools/suites.py --busy cores --rounds $(STRESS_ROUNDS) --only system $(BUILD) build-asan

# The door against its reference model: 200 seeded random sequences on the
# plain and the ASan build (MODEL_SEEDS sets the count).
MODEL_SEEDS ?= 200
model: bootstrap
	$(MAKE) --no-print-directory -j 2 build asan-build
	$(BUILD)/door_model --seeds $(MODEL_SEEDS)
	build-asan/door_model --seeds $(MODEL_SEEDS)

clean:
	rm -rf build build-asan build-tsan build-fuzz build-arm64

-include deploy/targets.mk
-include sim/targets.mk
-include fuzz/targets.mk
-include bench/targets.mk
-include tools/soak.mk
