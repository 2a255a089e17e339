#!/usr/bin/env bash
# shellcheck disable=SC2015 # "A && B || fail": it fails when either does not hold
# The shipped timers as in revocation_test.sh; the SFTP replica's newest segments (those since
# a revocation and the beat after it) deleted with Litestream stopped: a restore from it holds
# the revoked token; a refresh from it alone exits 1 and keeps the live file; both nodes keep
# the file replica's younger copy and refuse the token; moved aside with Litestream stopped,
# the SFTP replica is written anew.
# Usage: segments_deleted_test.sh <quorvane binary> <source folder> <build folder> [Litestream binary]
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "$(dirname "$0")/lib.sh" "$@"
start_timers

# The SFTP replica loses its newest segments, those written since a revocation and the beat
# after it, with Litestream stopped so that nothing follows them: a restore from it succeeds,
# older, and holds the revoked token. The nodes keep to the file replica's copy, the younger;
# then the SFTP replica is moved aside with Litestream stopped, and Litestream writes it anew.
phase segments deleted
q new --db "$db" -c "$params" -b seg -n 1 >"$work/seg.out"
accepted_everywhere 40 "$(hashes "$work/seg.out")"
touch "$work/pause.heartbeat"
sleep 1 # a beat in flight ends
touch "$work/seg.mark"
sleep 0.2
revoke "$work/seg.out"
(run_unit "$work/units/quorvane-heartbeat.service") || fail "the beat after the revocation failed"
caught_up file 10
caught_up sftp 10
for _ in $(seq 50); do
  restore sftp "$work/sftp.db" && [ "$(beat "$work/sftp.db")" = "$(beat "$db")" ] && break
  sleep 0.2
done
stop_supervised
lost=$(find "$work/replica-sftp" -name '*.wal.lz4' -newer "$work/seg.mark" | wc -l)
[ "$lost" -ge 1 ] || fail "the SFTP replica holds no segment written since the revocation"
find "$work/replica-sftp" -name '*.wal.lz4' -newer "$work/seg.mark" -delete
rm "$work/pause.heartbeat"
restore sftp "$work/sftp.db" || fail "a restore from the SFTP replica without its newest segments failed"
restore file "$work/file.db" || fail "a restore from the file replica failed"
[ "$(beat "$work/sftp.db")" -lt "$(beat "$work/file.db")" ] &&
  [ "$(sqlite3 -readonly "$work/sftp.db" "SELECT count(*) FROM tokens WHERE key = '$(hashes "$work/seg.out")'")" = 1 ] ||
  fail "the SFTP replica did not lose the revocation and the beat after it"
deleted=$(date +%s)
# A node's copy from the file replica, which holds the revocation and its beat.
cp -p "$work/node1/tokens.db" "$work/seg-live.db"
LITESTREAM=$litestream QUORVANE=$quorvane sh "$ops/refresh-replica.sh" -c "$nodeConfig" -g 65534 \
  "$db" "$work/seg-live.db" file >"$work/seg.log" 2>&1 || fail "a refresh from the file replica failed: $(cat "$work/seg.log")"
cp -p "$work/seg-live.db" "$work/seg-before.db"
status=0
LITESTREAM=$litestream QUORVANE=$quorvane sh "$ops/refresh-replica.sh" -c "$nodeConfig" -g 65534 \
  "$db" "$work/seg-live.db" sftp >"$work/seg.log" 2>&1 || status=$?
[ "$status" -eq 3 ] && cmp -s "$work/seg-before.db" "$work/seg-live.db" ||
  fail "a refresh from the SFTP replica without its newest segments: status $status, $(cat "$work/seg.log")"
echo "segments deleted ($lost): a refresh from the SFTP replica alone: $(cat "$work/seg.log")"
# Each node refreshes at least once more, and still refuses the revoked token.
for node in node1 node2; do
  for _ in $(seq 40); do
    [ "$(tail -n 1 "$work/$node.runs" | cut -d' ' -f1)" -gt "$deleted" ] && break
    sleep 1
  done
  [ "$(tail -n 1 "$work/$node.runs" | cut -d' ' -f1)" -gt "$deleted" ] || fail "$node did not refresh within 40 s"
  ! accepts "$node" "$(hashes "$work/seg.out")" ||
    fail "$node accepts the revoked token again: $(tail -n 1 "$work/$node.runs")"
done
no_violation "segments deleted"
echo "segments deleted: both nodes refresh from the file replica and refuse the revoked token: $(tail -n 1 "$work/node1.runs" | cut -d' ' -f4-)"
mv "$work/replica-sftp" "$work/replica-sftp.broken"
start_supervised
caught_up sftp 20
rm -rf "$work/replica-sftp.broken"

nodes_summary
stop_supervised
echo "segments_deleted: ok"
