#!/usr/bin/env bash
# Builds the fuzz targets (libFuzzer with AddressSanitizer and
# UndefinedBehaviorSanitizer) and fuzzes each for SECONDS, starting from the
# seeds in fuzz/corpus/<target>/. Exits 1 when any target found a crash, a
# sanitizer report, a broken invariant, a hang or memory beyond its limits.
#
#   fuzz/run.sh SECONDS [TARGET...]      (make fuzz FUZZ_SECONDS=N)
#
# FUZZ_JOBS   fuzzing processes per target, sharing one corpus (default 1)
# FUZZ_BUILD  build directory (default build-fuzz)
# FUZZ_OUT    results (default $FUZZ_BUILD/findings): per target the corpus
#             grown, the logs and any crash-*, timeout-*, oom-* or leak-*
#             input; wiped at the start of each target's run
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:?usage: fuzz/run.sh SECONDS [TARGET...]}
shift
all=(fits bmp ppm archive gainmap frame band reader badpixels)
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=("${all[@]}")
jobs=${FUZZ_JOBS:-1}
build=${FUZZ_BUILD:-build-fuzz}
out=${FUZZ_OUT:-$build/findings}

# Longest input each target is given: room for a few header blocks and
# their data, or a few archive entries.
max_len() {
    case $1 in
    fits | frame | band | reader) echo 12000 ;; archive) echo 20000 ;; bmp) echo 4096 ;; ppm) echo 1024 ;;
    gainmap | badpixels) echo 4096 ;;
    *) echo "fuzz: unknown target $1 (targets: ${all[*]})" >&2; exit 1 ;;
    esac
}
for t in "${targets[@]}"; do max_len "$t" >/dev/null; done
# The band reader takes FITS files: the fits target's seeds and dictionary.
seeds_of() {
    case $1 in band) echo fits ;; *) echo "$1" ;; esac
}

if ! command -v clang++ >/dev/null; then
    echo "fuzz: clang++ not found (Debian packages clang and libclang-rt-14-dev)" >&2
    exit 1
fi
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DLEVELKIT_SANITIZE=ON -DLEVELKIT_FUZZ=ON -DLEVELKIT_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" \
    --target "${targets[@]/#/fuzz_}" >/dev/null

# Every sanitizer report ends the run with a report libFuzzer records.
# Leaks are checked by the targets themselves, for runs that return.
export ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=0:abort_on_error=1
export UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1:print_stacktrace=1

status=0
for t in "${targets[@]}"; do
    dir="$out/$t"
    rm -rf "$dir"
    mkdir -p "$dir/corpus"
    pids=()
    for ((i = 0; i < jobs; i++)); do
        "$build/bin/fuzz_$t" -max_total_time="$seconds" -timeout=10 \
            -rss_limit_mb=2048 -malloc_limit_mb=2048 -detect_leaks=0 \
            -max_len="$(max_len "$t")" -dict="fuzz/dict/$(seeds_of "$t").dict" \
            -close_fd_mask=1 -print_final_stats=1 -artifact_prefix="$dir/" \
            "$dir/corpus" "fuzz/corpus/$(seeds_of "$t")" >"$dir/job-$i.log" 2>&1 </dev/null &
        pids+=($!)
    done
    failed=0
    for p in "${pids[@]}"; do
        wait "$p" || failed=1
    done

    execs=$(awk '/^stat::number_of_executed_units:/ { n += $2 } END { print n + 0 }' "$dir"/job-*.log)
    found=$(find "$dir" -maxdepth 1 -type f \( -name 'crash-*' -o -name 'timeout-*' \
        -o -name 'oom-*' -o -name 'leak-*' -o -name 'slow-unit-*' \) | grep -v slow-unit || true)
    echo "fuzz $t: $execs executions in $seconds s with $jobs process(es)," \
        "$(echo -n "$found" | grep -c . || true) finding(s)"
    if [ "$failed" = 1 ] || [ -n "$found" ]; then
        status=1
        [ -z "$found" ] || echo "$found" >&2
        grep -h -A 12 -E '^==[0-9]+==ERROR|^==in-process==|^==invariant==|runtime error|^==[0-9]+== ERROR: libFuzzer' \
            "$dir"/job-*.log | head -n 60 >&2 || true
    fi
done
exit $status
