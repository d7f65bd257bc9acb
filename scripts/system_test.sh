#!/usr/bin/env bash
# The packages under a real service manager: boots systemd (with its own
# journald) in a container over an overlay of this machine's /, installs
# the built Debian packages there as an operator would, and runs
# tests/system/checks.sh inside, which drives wdd through systemctl,
# journalctl and wddctl.
#   scripts/system_test.sh [DEB...]    default: dist/*.deb (scripts/package.sh)
#
# Nothing of the machine changes: the overlay's upper layer is a tmpfs in a
# private mount namespace, the container has its own network, /tmp and
# /var/tmp, and when the run ends (or fails, or times out) the container is
# powered off, its processes gone with it, and the mounts with the namespace.
# Where no container can be booted here (not root, no systemd-nspawn, no
# overlayfs) the run is skipped, with the reason, and exits 0.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

skip() {
    echo "system_test.sh: skipped: $*"
    echo "0 passed, 0 failed, 1 skipped"
    exit 0
}

if [ "${1:-}" != --inside-namespace ]; then
    [ "$(id -u)" -eq 0 ] || skip "needs root (a private mount namespace, an overlay of /, a container)"
    command -v systemd-nspawn >/dev/null || skip "systemd-nspawn is not installed (Debian's systemd-container)"
    grep -qw overlay /proc/filesystems || modprobe -q overlay 2>/dev/null ||
        skip "the kernel has no overlayfs"
    grep -qw overlay /proc/filesystems || skip "the kernel has no overlayfs"
    if [ $# -eq 0 ]; then
        shopt -s nullglob
        set -- "$root"/dist/*.deb
        [ $# -gt 0 ] || { echo "system_test.sh: no packages in dist/ (run scripts/package.sh)" >&2; exit 1; }
    fi
    debs=()
    for deb in "$@"; do debs+=("$(realpath "$deb")"); done
    # Its own PID namespace too, whose first process is this script: should
    # the script be killed outright (no trap runs), or unshare, the kernel
    # kills every process of the namespace, the container's included.
    exec unshare --mount --propagation private --pid --fork --kill-child --mount-proc \
        "$0" --inside-namespace "${debs[@]}"
fi
shift

# The whole run, boot included, is bounded; a boot takes a few seconds.
boot_limit=${WDD_SYSTEM_TEST_BOOT_LIMIT:-90}
run_limit=${WDD_SYSTEM_TEST_RUN_LIMIT:-300}

# A tmpfs over /mnt, seen in this mount namespace only: nothing is made on
# the machine's own file systems, even by a run that is killed.
work=/mnt
mount -t tmpfs -o mode=0700 wdd-system-test "$work"
mkdir "$work/upper" "$work/work" "$work/root"
if ! mount -t overlay overlay -o "lowerdir=/,upperdir=$work/upper,workdir=$work/work" "$work/root" 2>"$work/mount.err"; then
    reason=$(cat "$work/mount.err")
    umount "$work"
    skip "cannot mount an overlay of /: $reason"
fi
ct=$work/root
nspawn=
cleanup() {
    if [ -n "$nspawn" ] && kill -0 "$nspawn" 2>/dev/null; then
        # nspawn asks the container's systemd to power off on SIGTERM.
        kill -TERM "$nspawn" 2>/dev/null || true
        for _ in $(seq 100); do kill -0 "$nspawn" 2>/dev/null || break; sleep 0.1; done
        kill -KILL "$nspawn" 2>/dev/null || true
        wait "$nspawn" 2>/dev/null || true
    fi
    umount -R "$ct" 2>/dev/null || true
    umount -R "$work" 2>/dev/null || true
}
trap cleanup EXIT

# What the checks need, copied into a folder of the container's own
# (a path inside the container's root, never one of this machine).
guest_dir=/srv/wdd-system-test
mkdir -p "$ct$guest_dir/debs"
cp "$@" "$ct$guest_dir/debs/"
cp -r "$root/tests/system/." "$ct$guest_dir/"

# A boot of the system's base only (sysinit: journald, tmpfiles; sockets),
# not of the services this machine happens to have enabled. The container
# has a machine ID of its own, so that its journal is its own.
cat >"$ct/etc/systemd/system/wdd-system-test.target" <<'EOF'
[Unit]
Description=The base system for the checks of wdd
Requires=sysinit.target sockets.target
After=sysinit.target sockets.target
AllowIsolate=yes
EOF
ln -sf wdd-system-test.target "$ct/etc/systemd/system/default.target"
rm -f "$ct/etc/machine-id"
systemd-id128 new >"$ct/etc/machine-id"
# A real machine starts the services its packages install; this one's
# policy-rc.d (made for image builds) would forbid it.
rm -f "$ct/usr/sbin/policy-rc.d"
# The packages' scripts enable and start wdd.service through
# multi-user.target; that target's other services stay off.
rm -rf "$ct/etc/systemd/system/multi-user.target.wants"
mkdir "$ct/etc/systemd/system/multi-user.target.wants"

echo "== booting systemd in a container over an overlay of /"
boot_started=$(date +%s%N)
systemd-nspawn --quiet -D "$ct" -b --register=no --keep-unit --private-network \
    --tmpfs=/tmp:mode=1777 --tmpfs=/var/tmp:mode=1777 --machine=wdd-system-test \
    >"$work/console.log" 2>&1 </dev/null &
nspawn=$!

# The container's init: the process whose own PID namespace calls it 1.
find_init() {
    local p
    for p in $(pgrep -P "$nspawn"; for c in $(pgrep -P "$nspawn"); do pgrep -P "$c"; done); do
        if [ "$(cat "/proc/$p/comm" 2>/dev/null)" = systemd ] &&
            awk '/^NSpid:/ { exit !($NF == 1 && NF > 2) }' "/proc/$p/status" 2>/dev/null; then
            echo "$p"
            return
        fi
    done
}
inside() { nsenter --target "$leader" --all --root --wd env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 "$@"; }
# Booted once its manager says "running", or "degraded" (a unit of this
# machine's may fail in a container).
booted=no leader= state=
until=$((SECONDS + boot_limit))
while [ $SECONDS -lt $until ] && kill -0 "$nspawn" 2>/dev/null; do
    leader=$(find_init)
    if [ -n "$leader" ]; then
        state=$(timeout 10 nsenter --target "$leader" --all --root --wd \
            systemctl is-system-running 2>/dev/null) || true
        case $state in running | degraded) booted=yes && break ;; esac
    fi
    sleep 0.1
done
if [ $booted = no ]; then
    tail -30 "$work/console.log" >&2
    alive=gone
    kill -0 "$nspawn" 2>/dev/null && alive=running
    echo "system_test.sh: the container did not boot within ${boot_limit}s (init: ${leader:-not found}," \
        "state: ${state:-none}, systemd-nspawn: $alive)" >&2
    exit 1
fi
boot_ms=$((($(date +%s%N) - boot_started) / 1000000))
echo "booted in ${boot_ms} ms (systemd: $(inside systemctl --version | head -1))"
[ "$state" = running ] || inside systemctl --failed --no-legend | sed 's/^/   failed in the container: /'

rc=0
timeout --kill-after=10 "$run_limit" nsenter --target "$leader" --all --root --wd \
    env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
    bash "$guest_dir/checks.sh" "$guest_dir" || rc=$?
if [ $rc -eq 124 ] || [ $rc -eq 137 ]; then
    echo "system_test.sh: the checks did not end within ${run_limit}s" >&2
fi
exit $rc
