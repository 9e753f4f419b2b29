# Installation, the Debian package and the 64-bit Arm build.
#   make install          the build's install rules (PREFIX=/usr, DESTDIR=... as usual)
#   make package          build/vexlon_<version>_amd64.deb, then make package-check on it
#   make arm64            cross toolchain and :arm64 libraries, build-arm64/, its tests under qemu-user
#   make package-arm64    build-arm64/vexlon_<version>_arm64.deb, for the board, and its checks
#   make package-check    lintian (errors and warnings fail), hardening-check and the unit's
#                         exposure score for the packages built (PACKAGES=... to name others)
#   make test-arm64       the arm64 unit tests and fake-chip system tests (after make arm64)
#   make test-arm64-if-present   the arm64 unit tests, only where the cross toolchain is installed
#   make test-arm64-system-if-present   the arm64 system tests, likewise (CI runs them after make test)
.PHONY: install package arm64 arm64-build package-arm64 test-arm64 test-arm64-unit \
        test-arm64-system test-arm64-if-present test-arm64-system-if-present package-check package-tools

ARM64_BUILD ?= build-arm64
ARM64_CMAKE_FLAGS := -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/toolchain-aarch64.cmake \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEXLON_SANITIZE= -DVEXLON_FUZZ=OFF
ARM64_TARGETS := vexlon unit_tests fakegpiod filetrace
# The cross toolchain, qemu-user and the :arm64 libraries this build needs.
ARM64_PRESENT = $(shell command -v aarch64-linux-gnu-g++ >/dev/null && command -v qemu-aarch64 >/dev/null \
        && dpkg-query -W -f='$${Status}\n' libcurl4-openssl-dev:arm64 libxml2-dev:arm64 libssl-dev:arm64 \
           libgpiod-dev:arm64 libgtest-dev:arm64 2>/dev/null | grep -c "install ok installed")

install: build
	cmake --install $(BUILD) $(if $(PREFIX),--prefix $(PREFIX))

# lintian, devscripts (hardening-check) and systemd-analyze.
package-tools:
	scripts/bootstrap package

package: build package-tools
	cd $(BUILD) && cpack -G DEB
	$(MAKE) --no-print-directory package-check PACKAGES="$$(ls $(BUILD)/vexlon_*.deb)"

PACKAGES ?= $(wildcard $(BUILD)/vexlon_*.deb $(ARM64_BUILD)/vexlon_*.deb)
package-check: package-tools
	@set -e; for deb in $(PACKAGES); do \
	    echo "== $$deb"; \
	    lintian --fail-on error,warning --display-level '>=warning' "$$deb"; \
	    dir=$$(mktemp -d); dpkg-deb -x "$$deb" "$$dir"; \
	    hardening-check "$$dir/usr/bin/vexlon" || true; \
	    sed "s#ExecStart=/usr/bin/vexlon#ExecStart=$$dir/usr/bin/vexlon#" \
	        "$$dir/usr/lib/systemd/system/vexlon.service" > "$$dir/vexlon.service"; \
	    systemd-analyze security --offline=true "$$dir/vexlon.service" | tail -n 1; \
	    rm -rf "$$dir"; \
	done

arm64:
	scripts/bootstrap arm64
	$(MAKE) arm64-build
	$(MAKE) test-arm64

$(ARM64_BUILD)/CMakeCache.txt:
	cmake -S . -B $(ARM64_BUILD) $(ARM64_CMAKE_FLAGS)

arm64-build: $(ARM64_BUILD)/CMakeCache.txt
	cmake --build $(ARM64_BUILD) -j $(JOBS) --target $(ARM64_TARGETS)

package-arm64: arm64-build package-tools
	cd $(ARM64_BUILD) && cpack -G DEB
	$(MAKE) --no-print-directory package-check PACKAGES="$$(ls $(ARM64_BUILD)/vexlon_*.deb)"

test-arm64: test-arm64-unit test-arm64-system

# ctest runs the test binary through the toolchain's emulator (qemu-aarch64).
test-arm64-unit: arm64-build
	cd $(ARM64_BUILD) && ctest --output-on-failure -R '^unit$$'

# The system tests against the arm64 controller and fake chip. The harness runs
# VEXLON_BIN as it is, so VEXLON_BIN is a small launcher that execs the Arm program
# under qemu-user (no binfmt_misc registration is needed). test_fakegpiod.py is
# left out: it drives the library from a helper program it compiles for this machine.
ARM64_BIN_QEMU := $(CURDIR)/$(ARM64_BUILD)/vexlon-qemu
$(ARM64_BIN_QEMU): deploy/qemu-aarch64-run.c $(ARM64_BUILD)/CMakeCache.txt
	cc -static -O2 -Wall -Wextra -DPROGRAM='"$(CURDIR)/$(ARM64_BUILD)/vexlon"' -o $@ $<

test-arm64-system: arm64-build $(ARM64_BIN_QEMU)
	VEXLON_BIN=$(ARM64_BIN_QEMU) \
	FAKEGPIOD_LIB=$(CURDIR)/$(ARM64_BUILD)/libfakegpiod.so \
	VEXLON_LIBFAKETIME=/usr/lib/aarch64-linux-gnu/faketime/libfaketimeMT.so.1 \
	VEXLON_BUILD_DIR=$(CURDIR)/$(ARM64_BUILD) VEXLON_SANITIZE= \
	/usr/bin/python3 -m pytest -q -p no:cacheprovider --timeout=600 -rfE \
	    --ignore=tests/system/test_fakegpiod.py $(ARM64_PYTEST_ARGS) tests/system

test-arm64-if-present:
	@if [ "$(ARM64_PRESENT)" = "5" ]; then \
	    $(MAKE) --no-print-directory test-arm64-unit; \
	else \
	    echo "arm64: cross toolchain not installed (make arm64 installs it); arm64 unit tests skipped"; \
	fi

test-arm64-system-if-present:
	@if [ "$(ARM64_PRESENT)" = "5" ]; then \
	    $(MAKE) --no-print-directory test-arm64-system; \
	else \
	    echo "arm64: cross toolchain not installed (make arm64 installs it); arm64 system tests skipped"; \
	fi
