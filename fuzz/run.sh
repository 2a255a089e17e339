#!/usr/bin/env bash
# Builds the fuzz targets with clang 19 in build-fuzz and runs each one for a bounded time
# (the argument, in seconds; 60 by default) on a scratch copy of its seed corpus and kept
# regressions, in build-fuzz/runs/<target>/. Exits non-zero when a target crashes, hangs,
# leaks or runs out of memory, after printing the path of the input that did it.
set -euo pipefail

seconds=${1:-60}
if ! [[ $seconds =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: fuzz/run.sh [seconds-per-target]" >&2
  exit 2
fi
if ! command -v clang++-19 >/dev/null 2>&1; then
  # In CI the fuzz targets must run: a missing compiler fails the run instead of passing it.
  if [ "${CI:-}" = true ]; then
    echo "FAIL: clang++-19 is not installed, the fuzz targets cannot be built" >&2
    exit 1
  fi
  echo "skip: clang++-19 is not installed"
  exit 0
fi

root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build-fuzz
targets=(yaml options cli text)
# The longest input each target is given, in bytes.
declare -A maxLen=([yaml]=4096 [options]=2048 [cli]=2048 [text]=4096)

CXX=clang++-19 cmake -S "$root" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++-19 \
  -DQUORVANE_FUZZ=ON -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" --target "${targets[@]/#/fuzz_}"

export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}

failed=()
for t in "${targets[@]}"; do
  run=$build/runs/$t
  rm -rf "$run"
  mkdir -p "$run/corpus" "$run/findings"
  # The kept inputs at the top of each folder; a subfolder holds ones not to be run here.
  find "$root/fuzz/corpus/$t" "$root/fuzz/regressions/$t" -maxdepth 1 -type f \
    -exec cp {} "$run/corpus/" \;
  dict=()
  [[ -f $root/fuzz/$t.dict ]] && dict=("-dict=$root/fuzz/$t.dict")
  echo "== fuzz_$t for ${seconds}s (log: $run/log)"
  status=0
  "$build/fuzz/fuzz_$t" "${dict[@]}" -max_len="${maxLen[$t]}" -timeout=10 -rss_limit_mb=2048 \
    -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$run/findings/" \
    "$run/corpus" >"$run/log" 2>&1 || status=$?
  if ((status != 0)); then
    failed+=("$t")
    tail -n 60 "$run/log"
    echo "fuzz_$t failed (status $status); inputs that did it:"
    find "$run/findings" -type f -printf '  %p\n'
  else
    grep -E "^(Done|stat::number_of_executed_units)" "$run/log" || true
  fi
done

if ((${#failed[@]})); then
  echo "fuzzing found faults in: ${failed[*]/#/fuzz_}" >&2
  exit 1
fi
echo "fuzzing found nothing in ${#targets[@]} targets (${seconds}s each)"
