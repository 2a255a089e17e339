#!/usr/bin/env bash
# shellcheck disable=SC2015 # "A && B || fail": it fails when either does not hold
# 8 writers at once at the default busy timeout: no command fails, and the confirmed tokens
# are those on the primary and in either restore. Litestream killed (SIGKILL) while 4 writers
# run and started again: once it caught up, the restores hold every confirmed token.
# The writers are bounded by count as well as time (a replica grows by kilobytes a token, the
# primary's log does not shrink during a burst).
# Usage: writers_test.sh <quorvane binary> <source folder> <build folder> [Litestream binary]
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "$(dirname "$0")/lib.sh" "$@"
start_replicas
# The writers' tokens are then all the primary holds.
[ "$(q delete --db "$db" -b first)" = '{"level":"info","message":"Successfully deleted 2 invite token(s) with bucket \"first\""}' ] ||
  fail "delete -b first did not delete the 2 tokens"

# --- concurrent writers -----------------------------------------------------------------------
phase 8 writers
# writer N SECONDS TOKENS: new -n 5 for bucket keepN until SECONDS pass or TOKENS are made;
# every fourth round also a token for dropN, its deletion, and a list. A command that fails is
# written to the file failures with its output.
writer() {
  local n=$1 end=$((SECONDS + $2)) budget=$3 made=0 round=0 out=$work/w/$1
  run() {
    "$quorvane" "$@" >"$out.last" 2>&1 || { echo "writer $n: quorvane $* failed:"; cat "$out.last"; } >>"$work/failures"
  }
  while [ "$SECONDS" -lt "$end" ] && [ "$made" -lt "$budget" ]; do
    run new --db "$db" -c "$params" -b "keep$n" -n 5
    cat "$out.last" >>"$out.new"
    made=$((made + 5)) round=$((round + 1))
    if [ $((round % 4)) -eq 0 ]; then
      run new --db "$db" -c "$params" -b "drop$n" -n 1
      run delete --db "$db" -b "drop$n"
      [ "$(cat "$out.last")" = "{\"level\":\"info\",\"message\":\"Successfully deleted 1 invite token(s) with bucket \\\"drop$n\\\"\"}" ] ||
        { echo "writer $n: delete -b drop$n:"; cat "$out.last"; } >>"$work/failures"
      run list --db "$db"
    fi
    sleep 0.08
  done
  echo "$round" >"$out.rounds"
}
# writers FIRST LAST SECONDS TOKENS: writers FIRST to LAST at once, in the background.
writers() {
  local n
  writer_pids=()
  for n in $(seq "$1" "$2"); do
    writer "$n" "$3" "$4" &
    writer_pids+=($!)
  done
}
# Waits for the writers, then: no command failed, the confirmed tokens are the primary's, and
# each replica, once caught up within `$2` s, restores to the primary's.
all_agree() {
  wait "${writer_pids[@]}"
  [ ! -s "$work/failures" ] || fail "commands failed $1: $(head -n 20 "$work/failures")"
  cat "$work"/w/*.new | confirmed /dev/stdin | LC_ALL=C sort >"$work/confirmed"
  keys "$db" >"$work/primary.keys"
  same_sets "confirmed tokens against the primary ($1)" "$work/confirmed" "$work/primary.keys"
  local replica
  for replica in file sftp; do
    caught_up "$replica" "$2"
    keys "$work/$replica.db" >"$work/$replica.keys"
    same_sets "the primary against the $replica replica ($1)" "$work/primary.keys" \
      "$work/$replica.keys"
  done
}
: >"$work/failures"
t0=$SECONDS
writers 1 8 20 800
all_agree "beside Litestream" 10
echo "8 writers for $((SECONDS - t0)) s: $(cat "$work"/w/*.rounds | awk '{ s += $1 } END { print s }') rounds, 0 failed;" \
     "confirmed $(wc -l <"$work/confirmed") = primary $(wc -l <"$work/primary.keys") =" \
     "file restore $(wc -l <"$work/file.keys") = SFTP restore $(wc -l <"$work/sftp.keys")"
echo "disk: replicas $(du -sk "$work/replica-file" | cut -f1) KiB (file), $(du -sk "$work/replica-sftp" | cut -f1) KiB (SFTP);" \
     "primary folder $(du -sk "$work/primary" | cut -f1) KiB"

# --- Litestream killed while writers run --------------------------------------------------------
phase Litestream killed
t0=$SECONDS
writers 9 12 12 400
sleep 3
stop_litestream KILL
sleep 4
start_litestream
all_agree "while Litestream was killed" 20
echo "Litestream killed and restarted beside 4 writers ($((SECONDS - t0)) s): confirmed $(wc -l <"$work/confirmed")" \
     "= primary = file restore = SFTP restore; its log: $(grep -c 'clearing generation' "$work/litestream.log") \"clearing generation\""

echo "writers: ok"
