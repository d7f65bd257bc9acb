#!/usr/bin/env bash
# The watchdog in action, from a fresh checkout: builds wdd, wddctl, the
# library and the example, starts wdd, runs the example (three watched
# threads, one of which stalls), lets the daemon report the miss, shows
# `wddctl status`, and stops everything by itself, leaving nothing behind.
#
# The demo runs in network and mount namespaces of its own: the daemon's
# raising of net.unix.max_dgram_qlen (a setting of each network namespace)
# ends with the demo, and when /tmp/.watchdog already exists (another daemon
# may be using it) the demo's processes get a /tmp/.watchdog of their own.
# The daemon always keeps its state in a directory of the demo's own.
#
# Usage: scripts/demo.sh     (BUILD_DIR=... to build elsewhere)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BUILD_DIR:-$root/build-demo}

if [[ -z ${WDD_DEMO_STAGE:-} ]]; then
    bash "$root/scripts/deps.sh" demo
    echo "== building wdd, wddctl, zuduzudov.so and the example in $build"
    cmake -S "$root" -B "$build" -G Ninja -DRIZ_BUILD_TESTS=OFF >/dev/null
    cmake --build "$build" --target wdd wddctl three_threads zuduzudov >/dev/null
    export WDD_DEMO_STAGE=run BUILD_DIR=$build
    namespaces=(--mount --net --propagation private)
    [[ $(id -u) -eq 0 ]] || namespaces=(--user --map-root-user "${namespaces[@]}")
    echo "== entering private network and mount namespaces"
    exec unshare "${namespaces[@]}" "$0"
fi

if [[ -e /tmp/.watchdog ]]; then
    # Only the rendezvous directory is replaced, and only for this demo's
    # processes: whoever uses the real one goes on undisturbed.
    echo "== /tmp/.watchdog is in use here: the demo gets one of its own"
    mount -t tmpfs -o mode=1777 tmpfs /tmp/.watchdog
fi

wdd=$build/riz/wdd/wdd
wddctl=$build/riz/wddctl/wddctl
example=$build/examples/three_threads

created_dir=no
[[ -e /tmp/.watchdog ]] || created_dir=yes
work=$(mktemp -d /tmp/wdd-demo.XXXXXX)
state=$work/state
mkdir -m 0700 "$state"
mkfifo "$work/log"
wdd_pid=
log_pid=

cleanup() {
    if [[ -n $wdd_pid ]] && kill -0 "$wdd_pid" 2>/dev/null; then
        kill -TERM "$wdd_pid" 2>/dev/null || true
        wait "$wdd_pid" 2>/dev/null || true
    fi
    [[ -z $log_pid ]] || wait "$log_pid" 2>/dev/null || true
    rm -rf "$work"
    if [[ $created_dir == yes ]]; then
        rm -f /tmp/.watchdog/nodedown
        rmdir /tmp/.watchdog 2>/dev/null || true
    fi
}
trap cleanup EXIT

echo "== starting wdd (state in $state)"
# Its log lines are shown as they come, marked [wdd].
sed -u 's/^/   [wdd] /' <"$work/log" &
log_pid=$!
"$wdd" --state-dir "$state" --max-clients=1000 2>"$work/log" &
wdd_pid=$!
for _ in $(seq 100); do
    [[ -S $state/control ]] && break
    sleep 0.05
done
[[ -S $state/control ]] || { echo "wdd did not start" >&2; exit 1; }

echo "== running the example: three threads, margins 300-500 ms; 'staller' stops pinging after 1 s"
"$example" 3 | sed -u 's/^/   [example] /' &
example_pid=$!
sleep 2.2

echo "== wddctl status"
"$wddctl" --state-dir "$state" status | sed 's/^/   /'

wait "$example_pid"
echo "== stopping wdd"
kill -TERM "$wdd_pid"
wait "$wdd_pid" || true
wdd_pid=
wait "$log_pid" || true
log_pid=
echo "== done: wdd stopped, its socket and state removed"
