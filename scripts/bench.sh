#!/usr/bin/env bash
# Builds the benchmarks (Release, no sanitizers) and runs every benchmark
# program in <build>/bench/bin, then prints one table of figures, each
# against its baseline with its goal, and writes bench/results.json.
#
#   scripts/bench.sh [--short] [--check] [--build-dir DIR]
#
#   --short      each benchmark runs briefly (and RIZ_BENCH_SHORT=1 tells
#                fixed-size ones to shrink), and the load bench once for a
#                few seconds: proves that everything builds and runs, for
#                CI; the figures are rough and no goal is asserted.
#   --check      exit non-zero when a goal is not met.
#   --build-dir  build tree to use (default: build-bench in the source tree).
#
# Exits non-zero when a build fails, a program fails or a benchmark reports
# an error.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$root/scripts/deps.sh"
build="$root/build-bench"
short=0
check=0
while [ $# -gt 0 ]; do
    case "$1" in
    --short) short=1 ;;
    --check) check=1 ;;
    --build-dir) build=$2; shift ;;
    *) echo "usage: $0 [--short] [--check] [--build-dir DIR]" >&2; exit 2 ;;
    esac
    shift
done

generator=()
if command -v ninja >/dev/null; then generator=(-G Ninja); fi
cmake -S "$root" -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=Release \
    -DRIZ_BUILD_BENCH=ON -DRIZ_BUILD_TESTS=OFF -DRIZ_BUILD_FUZZ=OFF -DRIZ_SANITIZER= >/dev/null
cmake --build "$build" --parallel

bench_args=()
if [ "$short" = 1 ]; then
    bench_args+=(--benchmark_min_time=0.01)
    export RIZ_BENCH_SHORT=1
fi

out="$build/bench/out"
rm -rf "$out"
mkdir -p "$out"
failed=0
shopt -s nullglob
for program in "$build"/bench/bin/*; do
    [ -f "$program" ] && [ -x "$program" ] || continue
    name=$(basename "$program")
    echo "== $name"
    # The program moves into a private /tmp before it writes its results,
    # so it gets the file as an open descriptor: reachable wherever the
    # build tree lives, /tmp included.
    if ! "$program" "${bench_args[@]}" --benchmark_out=/dev/fd/3 \
        --benchmark_out_format=json 3>"$out/$name.json"; then
        echo "!! $name failed" >&2
        failed=1
    fi
done

# The daemon under load, end to end: its short run (well within a minute)
# here; the full table with scripts/load_bench.sh.
if [ "$short" = 1 ] && [ -x "$build/bench/daemon_load_bench" ]; then
    echo "== daemon_load_bench (short)"
    bash "$root/scripts/load_bench.sh" --short --build-dir "$build" || failed=1
fi

summary_args=()
if [ "$short" = 1 ]; then summary_args+=(--short); fi
if [ "$check" = 1 ]; then summary_args+=(--check); fi
echo
python3 "$root/scripts/bench_summary.py" "${summary_args[@]}" "$out" "$root/bench/results.json" ||
    failed=1
exit $failed
