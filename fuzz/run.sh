#!/usr/bin/env bash
# Runs the libFuzzer targets of a fuzz build.
#   fuzz/run.sh BUILD fuzz SECONDS [JOBS]  mutate each target for SECONDS over a
#                                          copy of its seeds, JOBS targets at a time
#   fuzz/run.sh BUILD regress              replay the seeds and the kept crash inputs once
# Each target reads fuzz/corpus/<target>/ (copied, so new inputs stay in the
# build tree) and fuzz/regressions/<target>/. Logs and crash inputs go to
# BUILD/fuzz-work/<target>/. Exit status 1 when any target failed.
set -uo pipefail

build=${1:?build directory}
mode=${2:?fuzz or regress}
seconds=${3:-60}
jobs=${4:-1}
src=$(cd "$(dirname "$0")" && pwd)
bins=$(cd "$build/fuzz" && pwd) || { echo "no fuzz targets in $build/fuzz" >&2; exit 1; }
workroot="$(cd "$build" && pwd)/fuzz-work"

# UBSan findings stop the run; stack traces for both sanitizers.
export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1:symbolize=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}

# Per-target options: the JSON lookup collects up to 8191 characters, so its
# inputs must be able to grow past that; a dictionary where one helps.
extra_opts() {
    case "$1" in
        fuzz_json) echo "-max_len=20000" ;;
        *) echo "-max_len=8192" ;;
    esac
    case "$1" in
        fuzz_envelope | fuzz_registry | fuzz_schedule | fuzz_screening) echo "-dict=$src/dict/xml.dict" ;;
        *) if [[ -f "$src/dict/$1.dict" ]]; then echo "-dict=$src/dict/$1.dict"; fi ;;
    esac
}

run_one() {
    local t=$1 work="$workroot/$1"
    rm -rf "$work"
    mkdir -p "$work/corpus" "$work/artifacts"
    local dirs=("$work/corpus")
    if [[ -d "$src/corpus/$t" ]]; then cp -r "$src/corpus/$t/." "$work/corpus/"; fi
    if [[ -d "$src/regressions/$t" ]]; then dirs+=("$src/regressions/$t"); fi
    local opts=(-timeout=25 -rss_limit_mb=2048 -close_fd_mask=3 -print_final_stats=1
                -artifact_prefix="$work/artifacts/" $(extra_opts "$t"))
    if [[ "$mode" == fuzz ]]; then opts+=(-max_total_time="$seconds"); else opts+=(-runs=0); fi
    local start end rc
    start=$(date +%s.%N)
    "$bins/$t" "${opts[@]}" "${dirs[@]}" >"$work/log" 2>&1
    rc=$?
    end=$(date +%s.%N)
    local units secs
    units=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$work/log" | tail -1 | grep -o '[0-9]*$')
    secs=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.1f", b - a }')
    local state=ok
    if (( rc != 0 )); then state=FAILED; fi
    printf '%-16s %-6s executions %-10s time %s s\n' "$t" "$state" "${units:-?}" "$secs" >"$work/summary"
    if (( rc != 0 )); then
        {
            echo "---- $t: exit $rc; log $work/log; crash inputs in $work/artifacts/"
            grep -E -A30 'ERROR: |invariant failed|runtime error|SUMMARY|Test unit written' "$work/log" | head -60
        } >>"$work/summary"
    fi
    return $rc
}

targets=()
for f in "$bins"/fuzz_*; do [[ -x "$f" ]] && targets+=("$(basename "$f")"); done
(( ${#targets[@]} )) || { echo "no fuzz targets in $bins" >&2; exit 1; }

if [[ "$mode" == fuzz ]]; then
    echo "fuzzing ${#targets[@]} targets for $seconds s each, $jobs at a time"
else
    echo "replaying seeds and regression inputs of ${#targets[@]} targets"
fi
pids=()
for t in "${targets[@]}"; do
    while (( $(jobs -rp | wc -l) >= jobs )); do wait -n; done
    run_one "$t" &
    pids+=($!)
done
failed=0
for p in "${pids[@]}"; do wait "$p" || failed=1; done
for t in "${targets[@]}"; do cat "$workroot/$t/summary"; done
exit $failed
