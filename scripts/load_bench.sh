#!/usr/bin/env bash
# Runs bench/daemon_load_bench through its loads and prints the table of
# verdicts under load (one row per run), for the wdd given (default: the
# one of the build tree).
#
#   scripts/load_bench.sh [--build-dir DIR] [--wdd PATH --wddctl PATH] [--seconds S]
#                         [--unit] [--short] [--only TEXT] [--evidence-dir DIR]
#
#   --unit   the daemon runs as the shipped unit runs it (priority, locked
#            memory; see bench/daemon_load_bench.cpp).
#   --short  one short run with no load, the hangs and a registration churn
#            (well within a minute): proves that it builds and runs.
#   --only TEXT  only the rows whose label holds TEXT ("10000: no load",
#            "every core", "20000", "flood").
#   --evidence-dir DIR  where a run that counts a miss of a client that
#            pinged in time leaves the daemon's log, its events and the
#            clients' record of their sends (default: DIR/load-evidence of
#            the build directory).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="$root/build-bench"
wdd=()
seconds=30
short=0
only=
evidence=
usage() { sed -n '2,/^set -e/p' "${BASH_SOURCE[0]}" | sed -e '$d' -e 's/^# \{0,1\}//'; }
while [ $# -gt 0 ]; do
    case "$1" in
    --build-dir) build=$2; shift ;;
    --wdd) wdd+=(--wdd "$2"); shift ;;
    --wddctl) wdd+=(--wddctl "$2"); shift ;;
    --seconds) seconds=$2; shift ;;
    --short) short=1 ;;
    --unit) wdd+=(--unit) ;;
    --only) only=$2; shift ;;
    --evidence-dir) evidence=$2; shift ;;
    -h | --help) usage; exit 0 ;;
    *) usage >&2; exit 2 ;;
    esac
    shift
done
build=$(cd "$build" && pwd)
bench="$build/bench/daemon_load_bench"
[ -x "$bench" ] || { echo "no $bench: build with -DRIZ_BUILD_BENCH=ON" >&2; exit 1; }
wdd+=(--evidence-dir "${evidence:-$build/load-evidence}")
# State on a disk (not the private /tmp's tmpfs) for the I/O load.
disk=$(mktemp -d /var/tmp/wdd-load.XXXXXX)
trap 'rm -rf "$disk"' EXIT

# One row: the bench with its arguments, the last two being --label TEXT.
row() {
    local label=${*: -1}
    [ -z "$only" ] || [[ "$label" == *"$only"* ]] || return 0
    "$bench" "$@"
}

echo "| run | clients | misses of clients that pinged in time | misses of clients late themselves | actions on healthy processes | real hangs found | lateness p99 (ms) | lateness max (ms) |"
echo "|---|---|---|---|---|---|---|---|"
if [ "$short" = 1 ]; then
    row "${wdd[@]}" --clients 500 --per-process 50 --seconds 9 --churn 50 --label "short: churn"
    exit 0
fi
for clients in 2000 10000; do
    per=$((clients / 40 < 100 ? clients / 40 : 100))
    common=("${wdd[@]}" --clients "$clients" --per-process "$per" --seconds "$seconds")
    row "${common[@]}" --label "$clients: no load"
    row "${common[@]}" --load cpu --label "$clients: every core busy"
    row "${common[@]}" --load memory --label "$clients: memory pressure (1 GiB cgroup)"
    row "${common[@]}" --load io --churn 100 --state-dir "$disk/state" \
        --label "$clients: state on ext4 under I/O load, ~100 registrations/s"
    row "${common[@]}" --churn 100 --label "$clients: tmpfs, ~100 registrations/s"
done
row "${wdd[@]}" --clients 20000 --per-process 200 --seconds "$seconds" --label "20000: no load"
row "${wdd[@]}" --clients 2000 --per-process 50 --seconds "$seconds" --flood \
    --label "2000 beside one user's flood"
