#!/usr/bin/env bash
# shellcheck disable=SC2015 # "A && B || fail": it fails when either does not hold
# The shipped timers as in revocation_test.sh; Litestream stopped past the maximum age: a
# refresh with -a 20 exits 1 and keeps the live file, with -F it empties it (fail closed); the
# watchdog says that Litestream is not running; once started again, the nodes and the
# fail-closed copy hold the new token.
# Usage: stopped_test.sh <quorvane binary> <source folder> <build folder> [Litestream binary]
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "$(dirname "$0")/lib.sh" "$@"
start_timers

# Litestream stopped for longer than the maximum age: a refresh with -a 20 fails, and with -F
# empties a live file older than that.
phase stopped
cp -p "$work/node1/tokens.db" "$work/stopped-live.db"
cp -p "$work/stopped-live.db" "$work/stopped-before.db"
cp -p "$work/stopped-live.db" "$work/closed-live.db"
watched=$(($(wc -l <"$work/watchdog.runs") + 1))
stop_supervised
stopped=$(date +%s)
q new --db "$db" -c "$params" -b stopped -n 1 >"$work/stopped.out"
sleep 22
for flags in "" -F; do
  live=$work/stopped-live.db
  [ -n "$flags" ] && live=$work/closed-live.db
  status=0
  # shellcheck disable=SC2086
  LITESTREAM=$litestream QUORVANE=$quorvane sh "$ops/refresh-replica.sh" -c "$nodeConfig" -a 20 $flags \
    -g 65534 "$db" "$live" >"$work/stopped.log" 2>&1 || status=$?
  [ "$status" -eq 1 ] || fail "a refresh -a 20 $flags with Litestream stopped for 22 s: status $status, $(cat "$work/stopped.log")"
  grep -Eq "^refresh-replica: the youngest copy, from (file|sftp), is [0-9]+ s old, over the maximum of 20 s \\(file: at [^;]+; sftp: at [^;]+; live: [0-9]+ s\\); " "$work/stopped.log" ||
    fail "a refresh -a 20 $flags with Litestream stopped said: $(cat "$work/stopped.log")"
  echo "Litestream stopped: refresh -a 20 $flags: $(cat "$work/stopped.log")"
done
cmp -s "$work/stopped-before.db" "$work/stopped-live.db" || fail "a failed refresh changed the live file"
[ "$(q list --db "file:$work/closed-live.db?mode=ro" | wc -l)" -eq 1 ] || fail "the fail-closed copy holds tokens"
for _ in $(seq 60); do
  tail -n +"$watched" "$work/watchdog.runs" | grep -q ' 1 .*Litestream (litestream.service) is not running' && break
  sleep 1
done
tail -n +"$watched" "$work/watchdog.runs" | grep -q ' 1 .*Litestream (litestream.service) is not running' ||
  fail "the watchdog did not say that Litestream is not running: $(tail -n +"$watched" "$work/watchdog.runs")"
no_violation "Litestream stopped"
echo "Litestream stopped: the watchdog failed $(($(date +%s) - stopped)) s after the stop:" \
     "$(tail -n +"$watched" "$work/watchdog.runs" | grep ' 1 ' | head -n 1 | sed 's/.*replica-watchdog: //')"
start_supervised
accepted_everywhere 40 "$(hashes "$work/stopped.out")"
LITESTREAM=$litestream QUORVANE=$quorvane sh "$ops/refresh-replica.sh" -c "$nodeConfig" -a 20 -F \
  -g 65534 "$db" "$work/closed-live.db" >"$work/stopped.log" 2>&1 || fail "the fail-closed node did not recover: $(cat "$work/stopped.log")"
q list --db "file:$work/closed-live.db?mode=ro" | grep -qF "$(hashes "$work/stopped.out")" || fail "the fail-closed node's copy lacks the new token"

nodes_summary
stop_supervised
echo "stopped: ok"
