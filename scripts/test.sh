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
ctest --test-dir "$build" --output-on-failure -j "$(nproc)"
