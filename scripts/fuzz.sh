#!/usr/bin/env bash
# Builds every fuzz target with clang (libFuzzer, ASan+UBSan) and fuzzes
# each one for a bounded time.
#
#   scripts/fuzz.sh [seconds per target, default 60] [--build-dir DIR]
#
# Each target starts from its committed seed corpus, fuzz/corpus/<target>;
# inputs it finds are kept in <build>/fuzz/found/<target>, never in the
# repository. A crash, leak or sanitizer report stops that target, leaves
# the input in <build>/fuzz/artifacts/<target>/ and makes the script fail:
# copy the input into fuzz/corpus/<target>/ so that CTest replays it (the
# fuzz_replay.<target> test) once it is fixed.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$root/scripts/deps.sh"
build="$root/build-fuzz"
seconds=60
while [ $# -gt 0 ]; do
    case "$1" in
    --build-dir) build=$2; shift ;;
    ''|*[!0-9]*) echo "usage: $0 [seconds] [--build-dir DIR]" >&2; exit 2 ;;
    *) seconds=$1 ;;
    esac
    shift
done

generator=()
if command -v ninja >/dev/null; then generator=(-G Ninja); fi
cmake -S "$root" -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DRIZ_BUILD_FUZZ=ON \
    -DRIZ_BUILD_TESTS=OFF -DRIZ_BUILD_BENCH=OFF -DRIZ_BUILD_EXAMPLES=OFF -DRIZ_SANITIZER=address \
    >/dev/null
cmake --build "$build" --parallel

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
failed=()
shopt -s nullglob
targets=("$build"/fuzz/bin/*)
if [ ${#targets[@]} -eq 0 ]; then
    echo "no fuzz targets were built" >&2
    exit 1
fi
for program in "${targets[@]}"; do
    name=$(basename "$program")
    work="$build/fuzz/found/$name"
    artifacts="$build/fuzz/artifacts/$name"
    mkdir -p "$work" "$artifacts"
    echo "== fuzzing $name for ${seconds}s (log: $build/fuzz/$name.log)"
    # The program moves into a private /tmp before libFuzzer reads or
    # writes anything, so its directories are handed over as open
    # descriptors (3: new inputs, 4: seeds, 5: artifacts), reachable
    # wherever the tree lives, /tmp included.
    if "$program" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix=/dev/fd/5/ /dev/fd/3 /dev/fd/4 \
        3<"$work" 4<"$root/fuzz/corpus/$name" 5<"$artifacts" >"$build/fuzz/$name.log" 2>&1; then
        grep -E '^stat::number_of_executed_units|^Done' "$build/fuzz/$name.log" || true
    else
        tail -n 40 "$build/fuzz/$name.log"
        echo "!! $name failed; its input is in $artifacts/" >&2
        failed+=("$name")
    fi
done

if [ ${#failed[@]} -gt 0 ]; then
    echo "fuzz targets that failed: ${failed[*]}" >&2
    exit 1
fi
echo "all ${#targets[@]} fuzz targets ran ${seconds}s without a finding"
