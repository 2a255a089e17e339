#!/usr/bin/env bash
# Builds quorvane and the reference floor (../shared/bench/floor.c, through bench/CMakeLists.txt)
# in release mode and measures them side by side (bench/bench.py): median of 5 samples at full
# sizes, the two programs alternating run by run, ratios against their targets. Exits 1 when
# a ratio misses its target or the list output differs from the floor's.
# With --package-flags it also builds quorvane as scripts/package.sh does (Debian's flags,
# cmake/debian-flags.cmake, in build-bench-pkg/) and times that build in the same alternation,
# against the floor and against the release build.
# Usage: bench/run.sh [--package-flags] [--quick] [--samples N] [--only W,...] [--litestream BINARY]
#   (--litestream also times new beside Litestream; scripts/litestream.sh prints a BINARY)
set -euo pipefail
cd "$(dirname "$0")/.."
build="build-bench"
[ -f ../shared/bench/floor.c ] || { echo "bench: needs ../shared/bench/floor.c" >&2; exit 2; }
args=()
beside=()
for arg in "$@"; do
  if [ "$arg" = --package-flags ]; then
    cmake -C cmake/debian-flags.cmake -S . -B build-bench-pkg -G Ninja -DBUILD_TESTING=OFF >/dev/null
    cmake --build build-bench-pkg --target quorvane >/dev/null
    beside=(--beside build-bench-pkg/src/quorvane)
  else
    args+=("$arg")
  fi
done
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DQUORVANE_FLOOR=ON >/dev/null
cmake --build "$build" --target quorvane floor >/dev/null
exec python3 bench/bench.py "$build/src/quorvane" "$build/bench/floor" "${beside[@]}" "${args[@]}"
