#!/usr/bin/env bash
# Builds everything and runs every test.
#   scripts/test.sh                 plain build in build/
#   scripts/test.sh address         ASan+UBSan build in build-address/
#   scripts/test.sh thread          TSan build in build-thread/
# Extra arguments after the sanitizer are passed to ctest (e.g. -R Thread).
set -euo pipefail
cd "$(dirname "$0")/.."

sanitizer="${1:-}"
[ $# -gt 0 ] && shift
bash scripts/deps.sh

dir=build${sanitizer:+-$sanitizer}
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRIZ_SANITIZER="$sanitizer" \
  -DRIZ_BUILD_TESTS=ON -DRIZ_BUILD_DAEMON=ON >/dev/null
cmake --build "$dir"
ctest --test-dir "$dir" --output-on-failure -j "$(nproc)" "$@"
