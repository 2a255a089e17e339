#!/usr/bin/env bash
# shellcheck disable=SC2015 # "A && B || fail": it fails when either does not hold
# Writers killed (SIGKILL): no token stored that was not printed, none unconfirmed but the
# one in flight, integrity_check ok on the primary and on a restore; after a restart of
# Litestream, delete -t - of each run's last token leaves it nowhere.
# Usage: killed_test.sh <quorvane binary> <source folder> <build folder> [Litestream binary]
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "$(dirname "$0")/lib.sh" "$@"
start_replicas

# --- writers killed -----------------------------------------------------------------------------
phase writers killed
# Each is killed at a random moment once it stored its first token. A kill after the commit of
# a token and before its "Successfully inserted" line leaves that token stored, unconfirmed;
# that is no rare instant, it happens to some of the four in most runs. A kill in the instant
# after the commit reached the log and before SQLite's shared index took it leaves a token
# that the replicas have and the primary not; restarting Litestream (the last connection to
# the file) makes SQLite's recovery take it on the primary too. So, as docs/operations.md
# says: restart Litestream, then revoke the last token each killed run printed.
# killed_writer N: new -n 5000 for bucket killN, killed within 0.1 s of its first stored
# token; its exit status goes to N.status (its own shell reaps it, without a notice).
killed_writer() {
  local n=$1 out=$work/w/$1.killed pid status=0
  "$quorvane" new --db "$db" -c "$params" -b "kill$n" -n 5000 >"$out" &
  pid=$!
  for _ in $(seq 500); do
    grep -q 'Successfully inserted' "$out" && break
    sleep 0.01
  done
  sleep "0.0$((RANDOM % 10))"
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || status=$?
  echo "$status" >"$work/w/$n.status"
}
for n in 21 22 23 24; do
  killed_writer "$n" 2>/dev/null &
  pids[n]=$!
done
for n in 21 22 23 24; do
  wait "${pids[n]}"
  [ "$(cat "$work/w/$n.status")" -eq 137 ] || fail "writer $n ended with status $(cat "$work/w/$n.status"), not by the kill"
done
[ "$(sqlite3 -readonly "$db" 'PRAGMA integrity_check')" = ok ] || fail "integrity_check on the primary after the kills"
stop_litestream TERM
start_litestream
[ "$(sqlite3 -readonly "$db" 'PRAGMA integrity_check')" = ok ] || fail "integrity_check on the primary after the restart"
in_flight=0
for n in 21 22 23 24; do
  confirmed "$work/w/$n.killed" | LC_ALL=C sort >"$work/k.confirmed"
  hashes "$work/w/$n.killed" | LC_ALL=C sort >"$work/k.printed"
  sqlite3 -readonly "$db" "SELECT key FROM tokens WHERE buckets = 'kill$n'" | LC_ALL=C sort >"$work/k.stored"
  [ -s "$work/k.confirmed" ] || fail "killed writer $n confirmed no token"
  [ -z "$(LC_ALL=C comm -23 "$work/k.confirmed" "$work/k.stored")" ] || fail "killed writer $n: a confirmed token is missing"
  [ -z "$(LC_ALL=C comm -13 "$work/k.printed" "$work/k.stored")" ] || fail "killed writer $n: a stored token was never printed"
  unconfirmed=$(LC_ALL=C comm -23 "$work/k.stored" "$work/k.confirmed")
  if [ -n "$unconfirmed" ]; then
    [ "$unconfirmed" = "$(hashes "$work/w/$n.killed" | tail -n 1)" ] ||
      fail "killed writer $n: stored tokens without their confirmation: $unconfirmed"
    in_flight=$((in_flight + 1))
  fi
done
caught_up file 10
caught_up sftp 10
for replica in file sftp; do
  [ "$(sqlite3 -readonly "$work/$replica.db" 'PRAGMA integrity_check')" = ok ] || fail "integrity_check on the $replica restore"
done
# The revocation of each run's last printed token; a token that is not stored counts 0.
: >"$work/revoked"
for n in 21 22 23 24; do
  token=$(sed -n 's/^{"level":"info","message":"Generated invite token \([^ ]*\) for buckets .*/\1/p' "$work/w/$n.killed" | tail -n 1)
  hashes "$work/w/$n.killed" | tail -n 1 >>"$work/revoked"
  printf '%s\n' "$token" | q delete --db "$db" -t - | tail -n 1 | grep -Eq '^\{"level":"info","message":"Successfully deleted [01] invite token\(s\) with token ' ||
    fail "delete -t - of writer $n's last token failed"
done
caught_up file 10
caught_up sftp 10
LC_ALL=C sort -o "$work/revoked" "$work/revoked"
for copy in "$db" "$work/file.db" "$work/sftp.db"; do
  [ -z "$(keys "$copy" | LC_ALL=C comm -12 - "$work/revoked")" ] || fail "$copy still holds a revoked token"
done
echo "4 writers killed: integrity_check ok on the primary and both restores; every confirmed token" \
     "stored, no unprinted one; $in_flight stored in flight (committed, not confirmed), revoked with delete -t -"

echo "killed: ok"
