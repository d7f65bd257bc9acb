#!/usr/bin/env bash
# The watchdog in action, from a fresh checkout: builds wdd, wddctl, the
# library and the example, starts wdd, runs the example (three watched
# threads, one of which stalls), lets the daemon report the miss, shows
# `wddctl status`, and stops everything by itself, leaving nothing behind.
#
# The demo runs in network and mount namespaces of its own: the daemon's
# raising of net.unix.max_dgram_qlen (a setting of each network namespace)
# ends with the demo, and the demo's processes get a /tmp/.watchdog of their
# own (a tmpfs), so another daemon using the real one is never disturbed and
# nothing is left there. The daemon keeps its state in a directory of the
# demo's own.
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

# The demo's processes get a /tmp/.watchdog of their own, so that nothing
# they leave (a killed client's socket) reaches the real one, and whoever
# uses the real one goes on undisturbed. Only an empty directory to mount on
# is made when there is none, and removed at the end.
created_dir=no
if [[ -e /tmp/.watchdog ]]; then
    echo "== /tmp/.watchdog is in use here: the demo gets one of its own"
else
    mkdir -m 1777 /tmp/.watchdog
    created_dir=yes
fi
mount -t tmpfs -o mode=1777 tmpfs /tmp/.watchdog

wdd=$build/riz/wdd/wdd
wddctl=$build/riz/wddctl/wddctl
example=$build/examples/three_threads

work=$(mktemp -d /tmp/wdd-demo.XXXXXX)
state=$work/state
mkdir -m 0700 "$state"
mkfifo "$work/log"
wdd_pid=
log_pid=
example_pid=

cleanup() {
    if [[ -n $example_pid ]]; then
        kill -TERM "$example_pid" 2>/dev/null || true
        wait "$example_pid" 2>/dev/null || true
    fi
    if [[ -n $wdd_pid ]] && kill -0 "$wdd_pid" 2>/dev/null; then
        kill -TERM "$wdd_pid" 2>/dev/null || true
        wait "$wdd_pid" 2>/dev/null || true
    fi
    [[ -z $log_pid ]] || wait "$log_pid" 2>/dev/null || true
    rm -rf "$work"
    umount /tmp/.watchdog 2>/dev/null || true
    [[ $created_dir == no ]] || rmdir /tmp/.watchdog 2>/dev/null || true
}
trap cleanup EXIT
# Interrupted, killed or cut off (its output piped into `head`): still clean up.
trap 'exit 130' INT
trap 'exit 143' TERM HUP PIPE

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
"$example" 3 > >(sed -u 's/^/   [example] /') &
example_pid=$!
sleep 2.2

echo "== wddctl status"
"$wddctl" --state-dir "$state" status | sed 's/^/   /'

wait "$example_pid"
example_pid=
echo "== stopping wdd"
kill -TERM "$wdd_pid"
wait "$wdd_pid" || true
wdd_pid=
wait "$log_pid" || true
log_pid=
echo "== done: wdd stopped, its socket and state removed"
