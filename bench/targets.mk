# How fast and how light the controller is next to the least work the same
# jobs need, on loopback: `make bench` (about five minutes, not part of CI)
# builds $(BUILD) as RelWithDebInfo, runs bench/run.py, prints one table and
# writes it to bench/results.md. BENCH_ARGS passes options to bench/run.py
# (e.g. BENCH_ARGS="--calls 50 --pokes 50 --idle 20" for a shorter run).
BENCH_ARGS ?=

bench: bootstrap
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEXLON_SANITIZE= $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS) --target vexlon fakegpiod
	/usr/bin/python3 bench/run.py --bin $(BUILD)/vexlon --gpio-lib $(BUILD)/libfakegpiod.so \
	  --out bench/results.md $(BENCH_ARGS)
