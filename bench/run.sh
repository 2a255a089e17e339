#!/usr/bin/env bash
# Builds quorvane and the reference floor (../shared/bench/floor.c, through bench/CMakeLists.txt)
# in release mode and measures them side by side (bench/bench.py): median of 5 samples at full
# sizes, the two programs alternating run by run, ratios against their targets. Exits 1 when
# a ratio misses its target or the list output differs from the floor's.
# Usage: bench/run.sh [--quick] [--samples N] [--only W,...] [--litestream BINARY]
#   (--litestream also times new beside Litestream; scripts/litestream.sh prints a BINARY)
set -euo pipefail
cd "$(dirname "$0")/.."
build=build-bench
[ -f ../shared/bench/floor.c ] || { echo "bench: needs ../shared/bench/floor.c" >&2; exit 2; }
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DQUORVANE_FLOOR=ON >/dev/null
cmake --build "$build" --target quorvane floor >/dev/null
exec python3 bench/bench.py "$build/src/quorvane" "$build/bench/floor" "$@"
