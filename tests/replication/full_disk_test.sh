#!/usr/bin/env bash
# shellcheck disable=SC2015 # "A && B || fail": it fails when either does not hold
# The shipped timers as in revocation_test.sh; the file replica's disk full, then freed: the
# nodes refuse a token revoked on the full disk within 30 s, a refresh from the full replica
# alone exits 1, the watchdog fails loudly while the disk is full, the replica is repaired once
# space is back, and no refresh installs what it must not.
# Usage: full_disk_test.sh <quorvane binary> <source folder> <build folder> [Litestream binary]
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "$(dirname "$0")/lib.sh" "$@"
start_timers

# A full replica disk: the file replica on a small file system that fills and is then freed.
phase full disk
stop_supervised
# Room for the snapshots of the restarts still to come once the filler goes.
mount -t tmpfs -o size=64m,mode=0755 tmpfs "$work/replica-file"
start_supervised
caught_up file 20
caught_up sftp 20
dd if=/dev/zero of="$work/replica-file/filler" bs=4k 2>/dev/null || true
[ "$(df --output=avail "$work/replica-file" | tail -n 1)" -eq 0 ] || fail "the small file system is not full"
filled=$(date +%s)
watched=$(($(wc -l <"$work/watchdog.runs") + 1))
q new --db "$db" -c "$params" -b full -n 1 >"$work/full.out"
accepted_everywhere 40 "$(hashes "$work/full.out")"
revoke "$work/full.out"
t0=$(now)
refused_everywhere 30 "$(hashes "$work/full.out")"
echo "full disk: both nodes refuse a token revoked on a full file replica $((($(now) - t0) / 1000)) ms later"
# A node that reads only the file replica may not install its copy.
cp -p "$work/node1/tokens.db" "$work/full-live.db"
cp -p "$work/full-live.db" "$work/full-before.db"
status=0
LITESTREAM=$litestream QUORVANE=$quorvane sh "$ops/refresh-replica.sh" -c "$nodeConfig" -g 65534 \
  "$db" "$work/full-live.db" file >"$work/full-refresh.log" 2>&1 || status=$?
[ "$status" -eq 3 ] && cmp -s "$work/full-before.db" "$work/full-live.db" ||
  fail "a refresh from the full replica alone: status $status, $(cat "$work/full-refresh.log")"
echo "full disk: a refresh from the file replica alone: $(cat "$work/full-refresh.log")"
# The watchdog finds it stuck, restarts Litestream, and says at error level that it did not come back.
for _ in $(seq 90); do
  tail -n +"$watched" "$work/watchdog.runs" | grep -q ' 1 .*replica-watchdog: error: file: ' && break
  sleep 1
done
tail -n +"$watched" "$work/watchdog.runs" | grep -q ' 1 .*replica-watchdog: error: file: ' ||
  fail "the watchdog did not fail on the full replica: $(tail -n +"$watched" "$work/watchdog.runs")"
echo "full disk: the watchdog: $(tail -n +"$watched" "$work/watchdog.runs" | grep ' 1 .*replica-watchdog: error: file: ' | head -n 1 | sed 's/.*replica-watchdog: error/error/')" \
     "$(($(date +%s) - filled)) s after it filled"
rm "$work/replica-file/filler"
freed=$(date +%s)
repaired=
for _ in $(seq 120); do
  restore file "$work/file.db" && [ "$(beat "$work/file.db")" -gt "$freed" ] && { repaired=$(date +%s); break; }
  sleep 1
done
[ -n "$repaired" ] || fail "the file replica was not repaired 120 s after the disk was freed: $(tail -n 3 "$work/watchdog.runs")"
no_violation "a full replica disk"
echo "full disk: repaired $((repaired - freed)) s after the space came back"

nodes_summary
stop_supervised
echo "full_disk: ok"
