#!/usr/bin/env bash
# Builds the Debian packages into dist/ and lints them.
#   scripts/package.sh            build libzuduzudov1, libzuduzudov-dev, python3-zuduzudov and wdd
#   scripts/package.sh --check    then install them on this machine, run the
#                                 example against the installed daemon, purge
#                                 them and check that nothing of them is left
#                                 (as root; changes the machine's packages)
#
# The build runs dpkg-buildpackage on a copy of the checkout's files (tracked,
# and new ones not ignored) in
# build-deb/, so that nothing is written outside the checkout.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
bash scripts/deps.sh package

work=$root/build-deb
rm -rf "$work"
mkdir -p "$work/src" dist
git ls-files -z --cached --others --exclude-standard | tar --null -T - -cf - | tar -C "$work/src" -xf -
# With the system's PATH, as on a Debian build machine: pybuild must run
# Debian's python3 (with its setuptools, wheel and build), not another one
# that a developer's PATH may put first.
(cd "$work/src" && env PATH=/usr/sbin:/usr/bin:/sbin:/bin dpkg-buildpackage -us -uc -b -j"$(nproc)") \
    >"$work/build.log" 2>&1 || {
    tail -40 "$work/build.log"
    echo "package.sh: dpkg-buildpackage failed (log: $work/build.log)" >&2
    exit 1
}
rm -f dist/*.deb
mv "$work"/*.deb dist/
# Debugging symbols stay in the build directory; dist/ holds what users install.
mv dist/*-dbgsym_*.deb "$work"/ 2>/dev/null || true
ls -l dist/

echo "== lintian"
lintian --fail-on error --display-info "$root"/dist/*.deb

[ "${1:-}" = --check ] || exit 0
exec bash "$root/scripts/package_check.sh" "$root"/dist/*.deb
