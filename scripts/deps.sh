#!/usr/bin/env bash
# Installs the Debian packages a job needs. Does nothing when they are all
# present; otherwise runs apt-get (as root, or through sudo).
#   scripts/deps.sh           everything: building, testing, benchmarking, fuzzing, CI
#   scripts/deps.sh demo      only what scripts/demo.sh needs to build and run
#   scripts/deps.sh package   what scripts/package.sh needs to build and lint the Debian packages
# (scripts/system_test.sh boots the packages' systemd with systemd-nspawn,
# from systemd-container.)
set -euo pipefail

# wdd links libsystemd (notifications) and libinih (its configuration file),
# both found through pkg-config.
demo=(cmake ninja-build g++ util-linux pkg-config libsystemd-dev libinih-dev)
package=("${demo[@]}" debhelper dpkg-dev fakeroot lintian pkg-config libsystemd-dev libinih-dev scdoc
  dh-python python3-all python3-setuptools python3-wheel pybuild-plugin-pyproject)
all=(
  "${demo[@]}" clang libclang-rt-14-dev pkg-config python3
  libgtest-dev libgmock-dev libbenchmark-dev libsystemd-dev libinih-dev
  procps binutils systemd clang-format git strace
  systemd-container
  gdb prometheus prometheus-node-exporter prometheus-alertmanager python3-prometheus-client
  scdoc mandoc man-db
  python3-pytest python3-setuptools python3-pip python3-venv
)

case "${1:-all}" in
  demo) packages=("${demo[@]}") ;;
  package) packages=("${package[@]}") ;;
  all) packages=("${all[@]}" "${package[@]}") ;;
  *) echo "usage: $0 [demo|package|all]" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
$sudo apt-get update -q
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
