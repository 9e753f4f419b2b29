# Thin wrapper over CMake and the test runners.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
BUILD ?= build
CMAKE_FLAGS ?=

.PHONY: all bootstrap build test test-plain asan tsan demo fuzz soak bench clean

all: build

bootstrap:
	scripts/bootstrap

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)

build: bootstrap $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

# Plain build and suites, then the ASan+UBSan and TSan suites, then the
# 64-bit Arm unit tests where the cross toolchain is installed.
test: bootstrap
	$(MAKE) test-plain
	$(MAKE) asan
	$(MAKE) tsan
	$(MAKE) test-arm64-if-present

test-plain: build
	cd $(BUILD) && ctest --output-on-failure

asan: bootstrap
	cmake -S . -B build-asan -DVEXLON_SANITIZE=address
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ctest --output-on-failure

tsan: bootstrap
	cmake -S . -B build-tsan -DVEXLON_SANITIZE=thread
	cmake --build build-tsan -j $(JOBS)
	cd build-tsan && ctest --output-on-failure

clean:
	rm -rf build build-asan build-tsan build-fuzz build-arm64

-include deploy/targets.mk
-include sim/targets.mk
-include fuzz/targets.mk
-include bench/targets.mk
-include tools/soak.mk
