#!/usr/bin/env bash
# shellcheck disable=SC2015 # "A && B || fail": it fails when either does not hold
# The shipped timers as in revocation_test.sh; the SFTP connection dropped with sshd still
# listening: the nodes refuse a token revoked after it within 30 s, the SFTP replica is
# repaired by the watchdog's restart or by Litestream itself (a stop the watchdog made says
# why), and no refresh exits 0 over a copy older than the maximum age or failing
# integrity_check. Prints the heartbeat's cost on the file replica.
# Usage: sftp_dropped_test.sh <quorvane binary> <source folder> <build folder> [Litestream binary]
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "$(dirname "$0")/lib.sh" "$@"
start_timers

# segments: the files and bytes of the file replica's log, and the primary's -wal.
segments() { find "$work/replica-file" -name '*.wal.lz4' -printf '%s %b\n' | awk '{ n++; b += $1; k += $2 / 2 } END { printf "%d %d %d", n, b, k }'; }
# A dropped SFTP connection, sshd still listening: every connection that sshd serves is
# killed. Litestream 0.3.13 does not connect again; the nodes take the file replica's copy, the
# youngest, and the watchdog stops Litestream, which its supervisor starts again.
phase SFTP dropped
q new --db "$db" -c "$params" -b drop -n 1 >"$work/drop.out"
accepted_everywhere 40 "$(hashes "$work/drop.out")"
# children PID: the processes whose parent is PID.
children() {
  local stat fields
  for stat in /proc/[0-9]*/stat; do
    fields=$(cat "$stat" 2>/dev/null) || continue
    read -r -a fields <<<"${fields##*) }"
    [ "${fields[1]}" = "$1" ] && { basename "$(dirname "$stat")"; }
  done
}
dropped=$(date +%s)
for session in $(children "$sshd_pid"); do
  # shellcheck disable=SC2046 # one pid a word
  kill -KILL $(children "$session") "$session" 2>/dev/null || true
done
watched=$(($(wc -l <"$work/watchdog.runs") + 1))
revoke "$work/drop.out"
t0=$(now)
refused_everywhere 30 "$(hashes "$work/drop.out")"
echo "SFTP dropped: both nodes refuse a token revoked after the drop $((($(now) - t0) / 1000)) ms later"
read -r segs0 bytes0 kib0 <<<"$(segments)"
beats0=$(grep -c ' 0 $' "$work/heartbeat.runs")
wal0=$(stat -c %s "$db-wal" 2>/dev/null || echo 0) # no -wal while no connection is open
# Repaired once a restore of the SFTP replica holds a beat written after the drop.
repaired=
for _ in $(seq 120); do
  if [ -z "$repaired" ] && grep -q 'stopping Litestream' "$work/watchdog.out" 2>/dev/null && [ -z "${segs1:-}" ]; then
    read -r segs1 bytes1 kib1 <<<"$(segments)"
    beats1=$(grep -c ' 0 $' "$work/heartbeat.runs")
    wal1=$(stat -c %s "$db-wal" 2>/dev/null || echo 0)
  fi
  restore sftp "$work/sftp.db" && [ "$(beat "$work/sftp.db")" -gt "$dropped" ] && { repaired=$(date +%s); break; }
  sleep 1
done
[ -n "$repaired" ] || fail "the SFTP replica was not repaired 120 s after the drop: $(tail -n 3 "$work/watchdog.runs")"
# Litestream 0.3.13 mostly stays wedged until the watchdog restarts it; now and then it
# connects again by itself before the watchdog acts. Either way the replica is back within the
# bound; a stop the watchdog made must say why.
# Until a run says it stopped Litestream, or two runs have ended since the repair: the one in
# progress then, and one that began after it.
runs=$(wc -l <"$work/watchdog.runs")
for _ in $(seq 150); do
  tail -n +"$watched" "$work/watchdog.runs" | grep -q 'stopping Litestream' && break
  [ "$(wc -l <"$work/watchdog.runs")" -gt "$((runs + 1))" ] && break
  sleep 1
done
if tail -n +"$watched" "$work/watchdog.runs" | grep -q 'stopping Litestream'; then
  tail -n +"$watched" "$work/watchdog.runs" | grep -q 'replica-watchdog: warning: sftp: .*; stopping Litestream' ||
    fail "the watchdog did not say why it stopped Litestream: $(tail -n +"$watched" "$work/watchdog.runs")"
  sigkill=$(tail -n +"$watched" "$work/watchdog.runs" | grep -c 'sending SIGKILL') || true
  echo "SFTP dropped: repaired $((repaired - dropped)) s after the drop (the watchdog sent SIGKILL $sigkill times)"
else
  echo "SFTP dropped: Litestream connected again by itself, $((repaired - dropped)) s after the drop, before the watchdog acted"
fi
no_violation "a dropped SFTP connection"
if [ -n "${segs1:-}" ] && [ "$beats1" -gt "$beats0" ]; then
  beats=$((beats1 - beats0))
  echo "heartbeat: $beats beats (and the test's validation every 5 s, which writes too) added" \
       "$((segs1 - segs0)) log segments of $((bytes1 - bytes0)) bytes ($((kib1 - kib0)) KiB of disk) to the file" \
       "replica; the primary's -wal went from $wal0 to $wal1 bytes"
fi

nodes_summary
stop_supervised
echo "sftp_dropped: ok"
