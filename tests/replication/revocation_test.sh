#!/usr/bin/env bash
# shellcheck disable=SC2015 # "A && B || fail": it fails when either does not hold
# Litestream under its unit, the heartbeat, the watchdog and two nodes on the shipped timers:
# the time from a revocation until both nodes refuse the token (six revocations at random
# moments); the watchdog does nothing while the replicas are healthy; a misspelt replica name
# fails the refresh, which says so and leaves the live file.
# Usage: revocation_test.sh <quorvane binary> <source folder> <build folder> [Litestream binary]
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "$(dirname "$0")/lib.sh" "$@"
start_timers

# Revocation on the primary until every node refuses the token, with the shipped timers: six
# tokens reach both nodes, then are revoked one by one at random moments.
phase revocation
for i in 1 2 3 4 5 6; do
  q new --db "$db" -c "$params" -b "rev$i" -n 1 >"$work/rev$i.out"
done
accepted_everywhere 40 "$(hashes "$work/rev6.out")"
: >"$work/revocation"
for i in 1 2 3 4 5 6; do
  sleep "$((RANDOM % 6)).$((RANDOM % 10))"
  revoke "$work/rev$i.out"
  (start=$(now); refused_everywhere 40 "$(hashes "$work/rev$i.out")" && echo $((($(now) - start) / 1000)) >>"$work/revocation") &
  revokers+=($!)
done
wait "${revokers[@]}"
[ "$(wc -l <"$work/revocation")" -eq 6 ] || fail "not every revocation reached every node"
no_violation "healthy replicas"
echo "revocation until both nodes refuse the token (ms), refresh every 15 s: median $(median "$work/revocation")," \
     "max $(sort -n "$work/revocation" | tail -n 1), of 6"
if grep -vq ' 0 $' "$work/watchdog.runs"; then
  fail "the watchdog acted on healthy replicas: $(grep -v ' 0 $' "$work/watchdog.runs" | head -n 2)"
fi

# A misspelt replica name is no replica: the refresh fails and says so.
phase misspelt
cp -p "$work/node1/tokens.db" "$work/typo-live.db"
cp -p "$work/typo-live.db" "$work/typo-before.db"
for names in "sfpt" "sfpt file"; do
  status=0
  # shellcheck disable=SC2086
  LITESTREAM=$litestream QUORVANE=$quorvane sh "$ops/refresh-replica.sh" -c "$nodeConfig" -g 65534 \
    "$db" "$work/typo-live.db" $names >"$work/typo.log" 2>&1 || status=$?
  [ "$status" -eq 1 ] && [ "$(cat "$work/typo.log")" = "refresh-replica: replica sfpt is not in $nodeConfig for $db (it has file sftp); $work/typo-live.db is unchanged" ] ||
    fail "a refresh from \"$names\": status $status, $(cat "$work/typo.log")"
  cmp -s "$work/typo-before.db" "$work/typo-live.db" || fail "a refresh from \"$names\" changed the live file"
done
echo "misspelt replica: $(cat "$work/typo.log")"

nodes_summary
stop_supervised
echo "revocation: ok"
