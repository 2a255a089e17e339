#!/usr/bin/env bash
# shellcheck disable=SC2015 # "A && B || fail": it fails when either does not hold
# The basic sequence on the shipped configuration and units: new, delete -b, delete -t - and
# delete-all; after each, a fresh restore from either replica lists what the primary lists; the
# shipped units pass systemd-analyze verify. Convergence: a restore holds the newest confirmed
# token within 3 s (its figures printed).
# Usage: basic_test.sh <quorvane binary> <source folder> <build folder> [Litestream binary]
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "$(dirname "$0")/lib.sh" "$@"
start_sshd
make_config
make_units
start_litestream_checked

# --- the basic sequence -----------------------------------------------------------------------
phase basic sequence
# step LINES: the primary lists LINES lines (the header and a line a token), and a fresh restore
# from either replica lists the same.
step() {
  [ "$(q list --db "$db" | wc -l)" -eq "$1" ] || fail "the primary lists $(q list --db "$db" | wc -l) lines, not $1"
  caught_up file 5
  caught_up sftp 5
}
q new --db "$db" -c "$params" -b eu,us -n 2 >"$work/basic-1.out"
# From the first write on, the heartbeat beats as its timer would, to the end of the test.
timer heartbeat "$work/units/quorvane-heartbeat.timer" nothing &
start_heartbeat
q new --db "$db" -c "$params" -b ops -n 2 >/dev/null
step 5
[ "$(q delete --db "$db" -b ops)" = '{"level":"info","message":"Successfully deleted 2 invite token(s) with bucket \"ops\""}' ] ||
  fail "delete -b ops did not delete 2 tokens"
step 3
token=$(sed -n 's/^{"level":"info","message":"Generated invite token \([^ ]*\) for buckets .*/\1/p' "$work/basic-1.out" | head -n 1)
[ "$(printf '%s\n' "$token" | q delete --db "$db" -t - | tail -n 1)" = \
  "{\"level\":\"info\",\"message\":\"Successfully deleted 1 invite token(s) with token \\\"$token\\\"\"}" ] ||
  fail "delete -t - did not delete the token"
step 2
[ "$(q delete-all --db "$db")" = '{"level":"info","message":"Successfully deleted all invite tokens in database"}' ] ||
  fail "delete-all failed"
step 1
echo "basic sequence: each step restored from the file and the SFTP replica as the primary lists it"

# --- convergence ------------------------------------------------------------------------------
phase convergence
# From quorvane's exit until a restore holds its token; the SFTP figure is taken after the file's.
: >"$work/conv-file" && : >"$work/conv-sftp"
for _ in $(seq 8); do
  hash=$(q new --db "$db" -c "$params" -b conv -n 1 | hashes /dev/stdin)
  start=$(now)
  for replica in file sftp; do
    until restore "$replica" "$work/conv.db" &&
          [ "$(sqlite3 -readonly "$work/conv.db" "SELECT count(*) FROM tokens WHERE key = '$hash'")" = 1 ]; do
      [ $(($(now) - start)) -lt 3000000 ] || fail "the $replica replica did not hold a new token within 3 s"
      sleep 0.05
    done
    echo $((($(now) - start) / 1000)) >>"$work/conv-$replica"
  done
done
for replica in file sftp; do
  echo "convergence ($replica, ms): median $(sort -n "$work/conv-$replica" | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }')," \
       "max $(sort -n "$work/conv-$replica" | tail -n 1), of $(wc -l <"$work/conv-$replica")"
done
[ "$(q delete --db "$db" -b conv)" = '{"level":"info","message":"Successfully deleted 8 invite token(s) with bucket \"conv\""}' ] ||
  fail "delete -b conv did not delete the 8 tokens"

echo "basic: ok"
