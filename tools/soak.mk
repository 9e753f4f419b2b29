# Soak: one long controller run against the simulated site (not part of
# `make test`). SOAK_ARGS passes options to tools/soak.py, for example
#   make soak SOAK_ARGS="--calls 500 --pokes 500 --flaps 50 --max-minutes 5"
# SOAK_BUILD picks the build tree, e.g. SOAK_BUILD=build-asan after `make asan`.
SOAK_BUILD ?= $(BUILD)
SOAK_ARGS ?=

soak: build
	VEXLON_BIN=$(CURDIR)/$(SOAK_BUILD)/vexlon FAKEGPIOD_LIB=$(CURDIR)/$(SOAK_BUILD)/libfakegpiod.so \
	  /usr/bin/python3 tools/soak.py $(SOAK_ARGS)
