#!/usr/bin/env bash
# Installs what is missing, builds with warnings as errors and runs every test.
# Usage: scripts/test.sh [build-dir [extra cmake arguments...]]   (build-dir: build-tests)
# The tests have a folder of their own: build/ is left to a build of the tool alone (README's
# install, scripts/example.sh), which must not inherit -Werror or build the tests.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-tests}
shift || true
scripts/install-deps.sh
cmake -S . -B "$build" -G Ninja -DQUORVANE_WERROR=ON "$@"
cmake --build "$build"
# The replication cases spend most of their time waiting for timers, so more tests run at once
# than there are cores: 16 at least (on 2 cores the tests then take under 2 minutes, not 6).
jobs=$(nproc)
[ "$jobs" -ge 16 ] || jobs=16
ctest --test-dir "$build" --output-on-failure -j "$jobs"
