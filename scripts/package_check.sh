#!/usr/bin/env bash
# What CI proves of the Debian packages (run by `scripts/package.sh --check`,
# as root): they install with apt-get, the example builds against the
# installed development files and runs against the installed daemon, as
# does a Python client through the python3-zuduzudov module, and
# after a purge nothing of them is left on the machine.
#
# The installed wdd runs in private mount and network namespaces with a
# /tmp of its own, so the machine's real /tmp/.watchdog is never touched.
# On a machine whose init is systemd the packages' scripts would also start
# wdd.service; this check refuses to run there (CI machines have none).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
[ "$(id -u)" -eq 0 ] || { echo "package_check.sh: run as root (it installs packages)" >&2; exit 1; }
[ ! -d /run/systemd/system ] || {
    echo "package_check.sh: systemd runs here; installing would start wdd.service for real" >&2
    exit 1
}
[ $# -gt 0 ] || { echo "usage: $0 PACKAGE.deb..." >&2; exit 2; }
names=(libzuduzudov1 libzuduzudov-dev python3-zuduzudov wdd)
# The private namespace below replaces /tmp: a checkout under /tmp is out
# of sight there, so the example is run through a descriptor opened before.
work=$root/build-deb/check
rm -rf "$work"
mkdir -p "$work"

# The packages' scripts create /tmp/.watchdog through tmpfiles.d; a
# directory that was not here before is taken away again at the end.
had_rendezvous=no
[ ! -e /tmp/.watchdog ] || had_rendezvous=yes

# A check that fails half-way still leaves nothing installed.
installed=no
purge() {
    DEBIAN_FRONTEND=noninteractive apt-get purge -y -q "${names[@]}" >"$work/purge.log" 2>&1
}
trap '[ $installed = no ] || purge || true
      [ $had_rendezvous = yes ] || rmdir /tmp/.watchdog 2>/dev/null || true' EXIT

echo "== installing ${names[*]}"
installed=yes
debs=()
for deb in "$@"; do
    case $deb in *-dbgsym_*) ;; *) debs+=("$(realpath "$deb")") ;; esac
done
DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${debs[@]}" >"$work/install.log" 2>&1 || {
    cat "$work/install.log"; exit 1
}
for n in "${names[@]}"; do dpkg -L "$n"; done | sort -u >"$work/files"
[ -f /etc/wdd.conf ] || { echo "FAIL: /etc/wdd.conf not installed" >&2; exit 1; }
grep -qx /etc/wdd.conf /var/lib/dpkg/info/wdd.conffiles || {
    echo "FAIL: /etc/wdd.conf is not a conffile" >&2; exit 1
}

echo "== building the example against the installed files"
cc -std=c99 -Wall -Werror "$root/examples/three_threads.c" $(pkg-config --cflags --libs zuduzudov) \
    -pthread -o "$work/three_threads"
# Loaded like any other library: no LD_LIBRARY_PATH. (ldd's output is
# taken whole first: `grep -q` quitting at the first match could kill ldd
# with SIGPIPE, which pipefail would take for the library not found.)
libs=$(env -i PATH=/usr/bin:/bin ldd "$work/three_threads")
grep -q 'zuduzudov[^ ]* => /' <<<"$libs" || {
    echo "FAIL: the example does not find the installed library" >&2
    printf '%s\n' "$libs" >&2
    exit 1
}

# The .pc file names /usr itself: pkg-config leaves the system's include
# directory out.
cflags=$(pkg-config --cflags zuduzudov)
[ -z "$cflags" ] || { echo "FAIL: pkg-config --cflags zuduzudov gives '$cflags', not nothing" >&2; exit 1; }

# The Python module as Debian's own python3 finds it, with the library the
# package depends on.
cat >"$work/watched.py" <<'PY'
import sys
import zuduzudov

assert zuduzudov.__file__.startswith("/usr/lib/python3/dist-packages/"), zuduzudov.__file__
with zuduzudov.Watchdog("python", margin_ms=5000) as wd:
    wd.ping()
print("python client registered, pinged and unregistered")
PY

echo "== running it against the installed wdd (private namespaces)"
cat >"$work/run.sh" <<'RUN'
set -euo pipefail
work=$1
exec 3<"$work/three_threads" 4<"$work/watched.py"
mount -t tmpfs -o mode=1777 tmpfs /tmp
mkdir -m 0700 /tmp/state
/usr/sbin/wdd --config=/etc/wdd.conf --state-dir=/tmp/state >/tmp/wdd.log 2>&1 3<&- 4<&- &
wdd=$!
trap 'kill -TERM "$wdd" 2>/dev/null || true' EXIT
for _ in $(seq 100); do [ -S /tmp/state/control ] && break; sleep 0.05; done
[ -S /tmp/state/control ] || { cat /tmp/wdd.log; echo "FAIL: the installed wdd did not start" >&2; exit 1; }
/proc/self/fd/3 3 >/tmp/example.log
/usr/bin/python3 -I /proc/self/fd/4 >/tmp/python.log 2>&1 || { cat /tmp/python.log; exit 1; }
/usr/sbin/wddctl --state-dir=/tmp/state status >/tmp/status.txt
kill -TERM "$wdd"; wait "$wdd" || true
grep -q 'miss: pid=' /tmp/wdd.log || { cat /tmp/wdd.log; echo "FAIL: no miss reported" >&2; exit 1; }
sed 's/^/   [wdd] /' /tmp/wdd.log
sed 's/^/   [wddctl] /' /tmp/status.txt
sed 's/^/   [python] /' /tmp/python.log
RUN
unshare --mount --net --propagation private bash "$work/run.sh" "$work"

echo "== purging"
purge || { cat "$work/purge.log"; exit 1; }
installed=no
left=0
for n in "${names[@]}"; do
    if dpkg-query -W -f='${Status}\n' "$n" 2>/dev/null | grep -qv 'not-installed'; then
        echo "FAIL: $n is still known to dpkg: $(dpkg-query -W -f='${Status}' "$n")" >&2
        left=1
    fi
done
while read -r f; do
    # Directories that other packages own as well stay, as they should.
    if [ -e "$f" ] && [ ! -d "$f" ]; then
        echo "FAIL: left behind: $f" >&2
        left=1
    fi
done <"$work/files"
[ ! -e /etc/wdd.conf ] || { echo "FAIL: /etc/wdd.conf left behind after purge" >&2; left=1; }
[ $left -eq 0 ] || exit 1
echo "== the packages installed, worked and left nothing behind"
