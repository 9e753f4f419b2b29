# libFuzzer targets, one per parser of outside input (fuzz/fuzz_*.cpp), built
# with clang in their own tree. `make fuzz` mutates each target for
# FUZZ_SECONDS over a copy of its seeds (FUZZ_JOBS targets at a time);
# `make fuzz-regress` only replays the seeds and the kept crash inputs.
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_JOBS ?= 1
FUZZ_CXXFLAGS := -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer

.PHONY: fuzz-build fuzz-regress

fuzz-build: bootstrap
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) \
	  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	  -DVEXLON_FUZZ=ON -DVEXLON_TESTS=OFF -DVEXLON_FAKEGPIOD=OFF -DVEXLON_SANITIZE= \
	  -DCMAKE_CXX_FLAGS="$(FUZZ_CXXFLAGS)"
	cmake --build $(FUZZ_BUILD) -j $(JOBS)

fuzz: fuzz-build
	fuzz/run.sh $(FUZZ_BUILD) fuzz $(FUZZ_SECONDS) $(FUZZ_JOBS)

fuzz-regress: fuzz-build
	fuzz/run.sh $(FUZZ_BUILD) regress
