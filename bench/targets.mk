# How fast and how light the controller is next to the least work its jobs
# need: `make bench` (about eight minutes, not part of CI) builds $(BUILD) as
# RelWithDebInfo and runs bench/run.py, which measures a plain loopback
# profile and one with a 60 ms round trip to every peer, prints the tables and
# writes them to bench/results.md. BENCH_ARGS passes options to bench/run.py
# (e.g. BENCH_ARGS="--quick" for a short run, "--rtt 100" for another round trip).
BENCH_ARGS ?=

bench: bootstrap
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEXLON_SANITIZE= $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS) --target vexlon fakegpiod
	/usr/bin/python3 bench/run.py --bin $(BUILD)/vexlon --gpio-lib $(BUILD)/libfakegpiod.so \
	  --out bench/results.md $(BENCH_ARGS)
