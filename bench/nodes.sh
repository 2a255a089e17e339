#!/usr/bin/env bash
# The cost of the operations scripts at scale, for two sets of them side by side in one run: the
# scripts of a git revision (--before) and those of the tree. A primary of the given store runs
# under Litestream (the pinned build) with two file replicas in a scratch folder, a supervisor
# that starts it again 1 s after it ends, and the heartbeat every 10 s; a node refreshes into a
# folder of its own. Measured for each set (median of 3 where it says so):
#   idle      a refresh round with nothing new since the last one (heartbeat paused): wall
#             seconds, bytes written (write_bytes of the round's processes), restores made
#   change    a round after one new token reached the replicas: the same figures
#   watchdog  a watchdog round over healthy replicas: wall seconds
#   burst     `new -n 100000` on the primary with the watchdog every 10 s for 90 s: the stops
#             of Litestream it made, and the generations on the file replica
#   reach     six tokens revoked at random moments with the node refreshing every 15 s: the
#             median and max seconds until the node's copy lacks each
# and the load average before each set. Prints one line per figure.
# Usage: bench/nodes.sh --before REV --store DB [--quorvane BINARY] [--litestream BINARY]
#   DB: a token file (`quorvane new -n 1000000` makes one of 1 M tokens); it is copied, never
#   written. The scratch folder is under ${TMPDIR:-/tmp} and goes at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
before='' store='' quorvane=build/src/quorvane litestream=''
while [ $# -gt 0 ]; do
  case $1 in
    --before) before=$2; shift 2 ;;
    --store) store=$(realpath "$2"); shift 2 ;;
    --quorvane) quorvane=$2; shift 2 ;;
    --litestream) litestream=$2; shift 2 ;;
    *) echo "usage: bench/nodes.sh --before REV --store DB [--quorvane BINARY] [--litestream BINARY]" >&2; exit 2 ;;
  esac
done
{ [ -n "$before" ] && [ -f "$store" ]; } || { echo "bench/nodes.sh: --before REV and --store DB are needed" >&2; exit 2; }
quorvane=$(realpath "$quorvane")
[ -n "$litestream" ] || litestream=$(scripts/litestream.sh)
litestream=$(realpath "$litestream")
params=$PWD/examples/invite-code.yaml
db=
w=$(mktemp -d "${TMPDIR:-/tmp}/bench-nodes.XXXXXX")
children=()
cleanup() {
  touch "$w/stop"
  local pid
  for pid in "${children[@]}"; do kill "$pid" 2>/dev/null || true; done
  if [ -f "$w/litestream.pid" ]; then kill "$(cat "$w/litestream.pid")" 2>/dev/null || true; fi
  wait 2>/dev/null || true
  rm -rf -- "$w"
}
trap cleanup EXIT

# The two sets of scripts: before/ from the revision, after/ from the tree.
mkdir -p "$w/before" "$w/after"
for f in refresh-replica.sh replica-watchdog.sh heartbeat.sh litestream-replicas.sh; do
  git show "$before:ops/$f" >"$w/before/$f" 2>/dev/null || rm -f "$w/before/$f"
  [ ! -f "ops/$f" ] || cp "ops/$f" "$w/after/$f"
done

# synced: both replicas hold the primary's beat (a restore of each, as the check).
synced() {
  local want r got
  want=$(sqlite3 -readonly "$db" 'PRAGMA user_version')
  for r in file file2; do
    for _ in $(seq 120); do
      rm -f "$w/check.db"
      if "$litestream" restore -config "$w/litestream.yml" -replica "$r" -o "$w/check.db" "$db" >/dev/null 2>&1; then
        got=$(sqlite3 -readonly "$w/check.db" 'PRAGMA user_version')
        [ "$got" -ge "$want" ] && break
      fi
      sleep 1
    done
  done
  rm -f "$w/check.db"
}
# measure NAME COMMAND...: one run's wall seconds, bytes written (write_bytes), restores, CPU
# seconds (user and system, its processes) and bytes read (rchar), appended to $w/NAME.
measure() {
  local name=$1 start end
  shift
  : >"$w/calls"
  start=$(date +%s.%N)
  sh -c '"$@" >/dev/null 2>>"'"$w"'/errors" || true
         echo "$(grep "^write_bytes" /proc/$$/io | cut -d" " -f2) $(awk "{ print (\$16 + \$17) / 100 }" /proc/$$/stat) $(grep "^rchar" /proc/$$/io | cut -d" " -f2)"' \
    sh "$@" >"$w/io"
  end=$(date +%s.%N)
  read -r bytes cpu rchar <"$w/io"
  echo "$(echo "$end - $start" | bc) $bytes $(grep -c '^restore$' "$w/calls" || true) $cpu $rchar" >>"$w/$name"
}
# environment: a fresh primary from the store, its replicas, Litestream supervised and the
# heartbeat; each set of scripts gets one of its own, so that neither pays for the other's log.
environment() {
  rm -rf "$w/primary" "$w/replica-file" "$w/replica-file2" "$w/stop" "$w/pause.heartbeat"
  db=$w/primary/tokens.db
  mkdir -p "$w/primary" "$w/bin"
  cp "$store" "$db"
  sqlite3 "$db" 'PRAGMA journal_mode = WAL' >/dev/null
  cat >"$w/litestream.yml" <<EOF
dbs:
  - path: $db
    replicas:
      - name: file
        type: file
        path: $w/replica-file
        sync-interval: 1s
        snapshot-interval: 1h
        retention: 24h
      - name: file2
        type: file
        path: $w/replica-file2
        sync-interval: 1s
        snapshot-interval: 1h
        retention: 24h
EOF
  # systemctl for the watchdog: the running Litestream's pid.
  cat >"$w/bin/systemctl" <<EOF
#!/bin/sh
cat "$w/litestream.pid" 2>/dev/null || echo 0
EOF
  # Litestream for the scripts: the real one, each call's command noted, so that a round's
  # restores can be counted.
  # shellcheck disable=SC2016 # $1 and $@ are the wrapper's
  printf '#!/bin/sh\necho "$1" >>"%s/calls"\nexec "%s" "$@"\n' "$w" "$litestream" >"$w/bin/litestream"
  chmod 0755 "$w/bin/systemctl" "$w/bin/litestream"
  export SYSTEMCTL=$w/bin/systemctl LITESTREAM=$w/bin/litestream QUORVANE=$quorvane

  supervise() {
    while [ ! -e "$w/stop" ]; do
      "$litestream" replicate -config "$w/litestream.yml" >>"$w/litestream.log" 2>&1 &
      echo $! >"$w/litestream.pid"
      wait $! || true
      echo 0 >"$w/litestream.pid"
      sleep 1
    done
  }
  heartbeat() {
    while [ ! -e "$w/stop" ]; do
      [ -e "$w/pause.heartbeat" ] || sh "$w/after/heartbeat.sh" "$db" || true
      sleep 10
    done
  }
  supervise &
  children+=($!)
  sh "$w/after/heartbeat.sh" "$db"
  heartbeat &
  children+=($!)
  synced
}
# teardown: the environment's loops and Litestream ended.
teardown() {
  touch "$w/stop"
  local pid
  for pid in "${children[@]}"; do kill "$pid" 2>/dev/null || true; done
  kill "$(cat "$w/litestream.pid")" 2>/dev/null || true
  wait 2>/dev/null || true
  children=()
}
median() { sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }
column() { awk -v c="$1" '{ print $c }' "$2" | median; }
now() { date +%s.%N; }
tokenOf() { sed -n 's/^{"level":"info","message":"Generated invite token \([^ ]*\) for buckets .*/\1/p' "$1"; }
# keyOf BUCKET: the stored hash of the one token in BUCKET.
keyOf() { sqlite3 -readonly "$db" "SELECT key FROM tokens WHERE buckets = '$1'"; }

for set in before after; do
  environment
  s=$w/$set
  node=$w/node-$set
  mkdir -p "$node"
  echo "$set: load average $(cut -d' ' -f1-3 /proc/loadavg)"
  refresh() { sh "$s/refresh-replica.sh" -c "$w/litestream.yml" -g "$(id -gn)" "$db" "$node/tokens.db"; }
  state=()
  [ ! -f "$s/litestream-replicas.sh" ] || state=(-s "$w/watchdog-$set.state")
  refresh >/dev/null 2>&1 || true
  # idle: no beat, replicas caught up, one round to take what is there, then three measured.
  touch "$w/pause.heartbeat"
  sleep 11
  synced
  refresh >/dev/null 2>&1 || true
  for _ in 1 2 3; do measure "$set.idle" sh "$s/refresh-replica.sh" -c "$w/litestream.yml" -g "$(id -gn)" "$db" "$node/tokens.db"; done
  # change: a new token each time, shipped, then a round.
  for i in 1 2 3; do
    "$quorvane" new --db "$db" -c "$params" -b "bench$set$i" -n 1 >/dev/null
    synced
    measure "$set.change" sh "$s/refresh-replica.sh" -c "$w/litestream.yml" -g "$(id -gn)" "$db" "$node/tokens.db"
  done
  rm "$w/pause.heartbeat"
  # watchdog rounds over healthy replicas.
  sh "$w/after/heartbeat.sh" "$db"
  synced
  for _ in 1 2 3; do measure "$set.watchdog" sh "$s/replica-watchdog.sh" -c "$w/litestream.yml" "${state[@]}" "$db"; done
  for k in idle change watchdog; do
    echo "$set: $k round $(column 1 "$w/$set.$k") s, $(column 2 "$w/$set.$k") bytes written, $(column 3 "$w/$set.$k") restores, $(column 4 "$w/$set.$k") s CPU, $(column 5 "$w/$set.$k") bytes read"
  done
  # A day: a refresh every 15 s, each seeing a change (a beat every 10 s), a watchdog every 10 s.
  echo "$set: a day per node: $(awk '{ print $2 * 5760 / 1e9 }' <<<"$(column 2 "$w/$set.change") $(column 2 "$w/$set.change")") GB written," \
       "$(awk '{ print $1 * 5760 / 1e9 }' <<<"$(column 5 "$w/$set.change")") GB read, $(awk '{ print $1 * 5760 / 3600 }' <<<"$(column 4 "$w/$set.change")") CPU hours;" \
       "the primary's watchdog: $(awk '{ print $1 * 8640 / 1e9 }' <<<"$(column 2 "$w/$set.watchdog")") GB written, $(awk '{ print $1 * 8640 / 3600 }' <<<"$(column 4 "$w/$set.watchdog")") CPU hours"

  # burst: the watchdog every 10 s for 90 s while new -n 100000 runs.
  gens0=$(find "$w/replica-file/generations" -mindepth 1 -maxdepth 1 | wc -l)
  : >"$w/$set.burst"
  (
    end=$((SECONDS + 90))
    while [ "$SECONDS" -lt "$end" ]; do
      sh "$s/replica-watchdog.sh" -c "$w/litestream.yml" "${state[@]}" "$db" >>"$w/$set.burst" 2>&1 || true
      sleep 10
    done
  ) &
  dog=$!
  "$quorvane" new --db "$db?_journal=WAL&_sync=FULL" -c "$params" -b "burst$set" -n 100000 >/dev/null
  wait "$dog"
  gens1=$(find "$w/replica-file/generations" -mindepth 1 -maxdepth 1 | wc -l)
  echo "$set: burst of new -n 100000: $(grep -c 'stopping Litestream' "$w/$set.burst" || true) stops of Litestream in 90 s, $((gens1 - gens0)) new generations"
  synced
  refresh >/dev/null 2>&1 || true

  # reach: the node's timer, six revocations at random moments.
  (
    while [ ! -e "$w/stop.$set" ]; do
      start=$SECONDS
      refresh >>"$w/$set.refresh.log" 2>&1 || true
      left=$((15 - (SECONDS - start)))
      [ "$left" -le 0 ] || sleep "$left"
    done
  ) &
  timer=$!
  for i in 1 2 3 4 5 6; do
    "$quorvane" new --db "$db" -c "$params" -b "reach$set$i" -n 1 >"$w/reach$i.out"
  done
  for i in 1 2 3 4 5 6; do
    key=$(keyOf "reach$set$i")
    for _ in $(seq 600); do
      [ "$(sqlite3 -readonly "file:$node/tokens.db?mode=ro" "SELECT count(*) FROM tokens WHERE key = '$key'" 2>/dev/null)" = 1 ] && break
      sleep 0.1
    done
  done
  : >"$w/$set.reach"
  for i in 1 2 3 4 5 6; do
    sleep "$((RANDOM % 6)).$((RANDOM % 10))"
    key=$(keyOf "reach$set$i")
    tokenOf "$w/reach$i.out" | "$quorvane" delete --db "$db" -t - >/dev/null
    t0=$(now)
    for _ in $(seq 1200); do
      [ "$(sqlite3 -readonly "file:$node/tokens.db?mode=ro" "SELECT count(*) FROM tokens WHERE key = '$key'" 2>/dev/null)" = 0 ] && break
      sleep 0.1
    done
    echo "$(now) - $t0" | bc >>"$w/$set.reach"
  done
  touch "$w/stop.$set"
  wait "$timer"
  echo "$set: revocation reach median $(median <"$w/$set.reach") s, max $(sort -n "$w/$set.reach" | tail -n 1) s, of 6"
  echo "$set: refresh rounds in the reach phase: $(wc -l <"$w/$set.refresh.log")"
  teardown
done
echo "errors: $(wc -l <"$w/errors" 2>/dev/null || echo 0) lines on standard error of the measured runs"
