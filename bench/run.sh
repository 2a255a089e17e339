#!/usr/bin/env bash
# Measures quorvane against the floor program (bench/floor.cpp) side by side, with hyperfine
# (median of several runs) and GNU time (peak memory). Needs: hyperfine, /usr/bin/time.
# Usage: bench/run.sh [runs]      (results also land in bench/results/)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-10}
build=build-bench
out=bench/results
mkdir -p "$out"

command -v hyperfine >/dev/null || { echo "bench: needs hyperfine (apt-get install hyperfine)" >&2; exit 2; }
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" --target quorvane >/dev/null
g++ -std=c++23 -O2 -o "$build/floor" bench/floor.cpp -lsqlite3 -lcrypto
q=$PWD/$build/src/quorvane
f=$PWD/$build/floor
params=$PWD/examples/invite-code.yaml
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Prints "median_quorvane median_floor" from a hyperfine JSON export.
medians() {
  python3 -c 'import json,sys; r=json.load(open(sys.argv[1]))["results"]; print(r[0]["median"], r[1]["median"])' "$1"
}
# Peak resident memory in KiB of one run of "$@".
peak() { /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -n 1; }

report() {  # name json target
  read -r mq mf < <(medians "$2")
  python3 -c 'import sys; q,f,t=map(float,sys.argv[2:5]); print(f"{sys.argv[1]:<34} quorvane {q*1000:9.2f} ms   floor {f*1000:9.2f} ms   ratio {q/f:5.3f}  (target <= {t})")' "$1" "$mq" "$mf" "$3"
}

echo "== (a) new -n 20000 into a fresh file"
hyperfine -N -w 1 -r "$runs" --export-json "$out/new.json" \
  --prepare "rm -f $work/a.db $work/a.db-wal $work/a.db-shm" \
  "$q new --db $work/a.db -c $params -b eu,us -n 20000" \
  --prepare "rm -f $work/a.db $work/a.db-wal $work/a.db-shm" \
  "$f new $work/a.db $params eu,us 20000" >/dev/null
report "new -n 20000" "$out/new.json" 1.15
for n in 2000 20000; do
  rm -f "$work"/m.db*
  echo "   peak memory of new -n $n: quorvane $(peak "$q" new --db "$work/m.db" -c "$params" -b eu -n "$n") KiB"
done

echo "== (b) list over 200,000 rows"
rm -f "$work"/l.db*
"$f" fill "$work/l.db" 200000 10
hyperfine -N -w 2 -r "$runs" --export-json "$out/list.json" \
  "$q list --db $work/l.db" "$f list $work/l.db" >/dev/null
report "list, 200000 rows" "$out/list.json" 1.25
data=$(python3 -c 'import sqlite3,sys; c=sqlite3.connect(sys.argv[1]); print(c.execute("select sum(length(key)+length(buckets)) from tokens").fetchone()[0])' "$work/l.db")
echo "   peak memory of list: quorvane $(peak "$q" list --db "$work/l.db") KiB, floor $(peak "$f" list "$work/l.db") KiB; table data $((data / 1024)) KiB, bound $((2 * data / 1024 + 4096)) KiB"

echo "== (c) delete --bucket over 200,000 rows in 10 buckets"
cp "$work/l.db" "$work/template.db"
hyperfine -N -w 1 -r "$runs" --export-json "$out/delete.json" \
  --prepare "cp $work/template.db $work/d.db" "$q delete --db $work/d.db -b bucket3" \
  --prepare "cp $work/template.db $work/d.db" "$f delete-bucket $work/d.db bucket3" >/dev/null
report "delete --bucket, 200000 rows" "$out/delete.json" 1.1

echo "== (d) start-up: list on an empty file"
rm -f "$work"/e.db*
"$q" list --db "$work/e.db" >/dev/null
hyperfine -N -w 5 -r 200 --export-json "$out/startup.json" \
  "$q list --db $work/e.db" "$f list $work/e.db" >/dev/null
report "list on an empty file" "$out/startup.json" 1.2
