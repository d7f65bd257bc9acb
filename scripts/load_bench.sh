#!/usr/bin/env bash
# Runs bench/daemon_load_bench through its loads and prints the table of
# verdicts under load (one row per run), for the wdd given (default: the
# one of the build tree).
#
#   scripts/load_bench.sh [--build-dir DIR] [--wdd PATH --wddctl PATH] [--seconds S]
#                         [--unit] [--short]
#
#   --unit   the daemon runs as the shipped unit runs it (priority, locked
#            memory; see bench/daemon_load_bench.cpp).
#   --short  one short run with no load, the hangs and a registration churn
#            (well within a minute): proves that it builds and runs.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="$root/build-bench"
wdd=()
seconds=30
short=0
while [ $# -gt 0 ]; do
    case "$1" in
    --build-dir) build=$2; shift ;;
    --wdd) wdd+=(--wdd "$2"); shift ;;
    --wddctl) wdd+=(--wddctl "$2"); shift ;;
    --seconds) seconds=$2; shift ;;
    --short) short=1 ;;
    --unit) wdd+=(--unit) ;;
    *) echo "usage: $0 [--build-dir DIR] [--wdd PATH --wddctl PATH] [--seconds S] [--unit] [--short]" >&2; exit 2 ;;
    esac
    shift
done
bench="$build/bench/daemon_load_bench"
[ -x "$bench" ] || { echo "no $bench: build with -DRIZ_BUILD_BENCH=ON" >&2; exit 1; }
# State on a disk (not the private /tmp's tmpfs) for the I/O load.
disk=$(mktemp -d /var/tmp/wdd-load.XXXXXX)
trap 'rm -rf "$disk"' EXIT

echo "| run | clients | misses of clients that pinged in time | misses of clients late themselves | actions on healthy processes | real hangs found | lateness p99 (ms) | lateness max (ms) |"
echo "|---|---|---|---|---|---|---|---|"
if [ "$short" = 1 ]; then
    "$bench" "${wdd[@]}" --clients 500 --per-process 50 --seconds 9 --churn 50 --label "short: churn"
    exit 0
fi
for clients in 2000 10000; do
    per=$((clients / 40 < 100 ? clients / 40 : 100))
    common=("${wdd[@]}" --clients "$clients" --per-process "$per" --seconds "$seconds")
    "$bench" "${common[@]}" --label "$clients: no load"
    "$bench" "${common[@]}" --load cpu --label "$clients: every core busy"
    "$bench" "${common[@]}" --load memory --label "$clients: memory pressure (1 GiB cgroup)"
    "$bench" "${common[@]}" --load io --churn 100 --state-dir "$disk/state" \
        --label "$clients: state on ext4 under I/O load, ~100 registrations/s"
    "$bench" "${common[@]}" --churn 100 --label "$clients: tmpfs, ~100 registrations/s"
done
"$bench" "${wdd[@]}" --clients 20000 --per-process 200 --seconds "$seconds" --label "20000: no load"
"$bench" "${wdd[@]}" --clients 2000 --per-process 50 --seconds "$seconds" --flood \
    --label "2000 beside one user's flood"
