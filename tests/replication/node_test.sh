#!/usr/bin/env bash
# shellcheck disable=SC2015 # "A && B || fail": it fails when either does not hold
# shellcheck disable=SC2012 # the folder holds names of its own making
# The node's refresh while the introducer's group reads the live file in a loop: no read fails,
# the copy is the primary's; under cron's environment it prints nothing to mail; a failing
# replica leaves the other's copy; with every replica failing, an unreadable copy, or no
# backup under a live file, the live file stays as it was; a wrong command line is status 2;
# the copy on a read-only mount (tests/install/replica_test.sh).
# Usage: node_test.sh <quorvane binary> <source folder> <build folder> [Litestream binary]
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "$(dirname "$0")/lib.sh" "$@"
start_replicas

# --- the node -----------------------------------------------------------------------------------
phase node
# The introducer's group and user: nogroup and nobody, so that its reads have no more rights
# than the group gives. The node's folder is root's, readable by the group only.
group=65534
node=$work/node
live=$node/tokens.db
chgrp "$group" "$node"
chmod 0750 "$node"
refresh() { # [-c CONFIG] REPLICA...; its output goes to refresh.log
  local use=$config
  [ "$1" = -c ] && { use=$2; shift 2; }
  LITESTREAM=$litestream QUORVANE=$quorvane sh "$ops/refresh-replica.sh" -c "$use" -g "$group" \
    "$db" "$live" "$@" >>"$work/refresh.log" 2>&1
}
as_introducer() { setpriv --reuid=65534 --regid="$group" --clear-groups "$@"; }
# node_holds: the live file is the primary's content, readable to the group only, in
# rollback-journal mode, and alone in its folder.
node_holds() {
  [ "$(stat -c '%a %g' "$live")" = "640 $group" ] || fail "the live file: mode and group $(stat -c '%a %g' "$live")"
  [ "$(od -An -tu1 -j18 -N1 "$live" | tr -d ' ')" = 1 ] || fail "the live file is not in rollback-journal mode"
  [ "$(ls -A "$node" | LC_ALL=C sort | paste -sd ' ' -)" = ".tokens.db.replicas tokens.db" ] || fail "the node's folder holds $(ls -A "$node" | tr '\n' ' ')"
  as_introducer "$quorvane" list --db "file:$live?mode=ro" >"$work/live.list" || fail "the introducer cannot read the live file"
  q list --db "$db" >"$work/want.list"
  cmp -s "$work/want.list" "$work/live.list" || fail "the live file differs from the primary: $(diff "$work/want.list" "$work/live.list" | head -n 5)"
}
mkdir "$node/.tokens.db.refresh.old"
touch -d '2 hours ago' "$node/.tokens.db.refresh.old"
refresh file sftp || fail "the first refresh failed: $(tail -n 5 "$work/refresh.log")"
node_holds
# As cron runs it: cron's PATH (no /usr/local/bin), the programs named in the cron file, standard
# output sent away as the cron line of docs/operations.md does. What is left is what cron would
# mail: a refresh that worked leaves nothing.
mailed=$(env -i PATH=/usr/bin:/bin HOME="$work" SHELL=/bin/sh LITESTREAM="$litestream" QUORVANE="$quorvane" \
  sh "$ops/refresh-replica.sh" -c "$config" -g "$group" "$db" "$live" 2>&1 >/dev/null) ||
  fail "the refresh under cron's environment failed: $mailed"
[ -z "$mailed" ] || fail "the refresh under cron's environment printed what cron would mail: $mailed"
node_holds

# The introducer reads the live file in a loop while it is refreshed five times over changes.
: >"$work/reader.failures"
(
  reads=0
  while [ ! -e "$work/reader.stop" ]; do
    if as_introducer "$quorvane" list --db "file:$live?mode=ro" >"$work/reader.out" 2>&1 &&
       [ "$(head -n 1 "$work/reader.out")" = '{"level":"info","message":"                                       invite token (hashed) buckets"}' ]; then
      reads=$((reads + 1))
    else
      cat "$work/reader.out" >>"$work/reader.failures"
    fi
  done
  echo "$reads" >"$work/reader.count"
) &
reader=$!
for round in 1 2 3 4 5; do
  q new --db "$db" -c "$params" -b "node$round" -n 3 >/dev/null
  caught_up file 5
  refresh file sftp || fail "refresh $round failed: $(tail -n 5 "$work/refresh.log")"
done
touch "$work/reader.stop"
wait "$reader"
[ ! -s "$work/reader.failures" ] || fail "a read of the live file failed during the refreshes: $(head -n 5 "$work/reader.failures")"
[ "$(cat "$work/reader.count")" -gt 0 ] || fail "the introducer's loop read nothing"
node_holds
echo "node: 6 refreshes while the introducer's group read the live file $(cat "$work/reader.count") times, none failed;" \
     "the copy is the primary's, mode 640, rollback journal, alone in its folder"

# A replica that fails: the SFTP one of a node whose backup host does not answer.
sed "s/127.0.0.1:$port/127.0.0.1:1/" "$config" >"$work/node-down.yml"
q new --db "$db" -c "$params" -b fallback -n 1 >/dev/null
caught_up file 5
status=0
refresh -c "$work/node-down.yml" sftp file || status=$?
[ "$status" -eq 3 ] || fail "the refresh did not fall back to the file replica: status $status"
tail -n 1 "$work/refresh.log" | grep -Eq "^refresh-replica: $live restored from file, [0-9]+ s old, but a replica failed \(sftp: cannot list \(.*\); file: at [^;]+; live: [0-9]+ s\)$" ||
  fail "the refresh did not say that the SFTP replica failed: $(tail -n 1 "$work/refresh.log")"
node_holds
# Every replica failing leaves the live file as it was.
cp -p "$live" "$work/live.before"
inode=$(stat -c %i "$live")
q new --db "$db" -c "$params" -b unchanged -n 1 >/dev/null
status=0
refresh -c "$work/node-down.yml" sftp || status=$?
[ "$status" -eq 3 ] || fail "a refresh with no working replica ended with status $status"
[ "$(stat -c %i "$live")" = "$inode" ] && cmp -s "$live" "$work/live.before" || fail "a failed refresh changed the live file"
[ "$(ls -A "$node" | LC_ALL=C sort | paste -sd ' ' -)" = ".tokens.db.replicas tokens.db" ] || fail "a failed refresh left $(ls -A "$node" | tr '\n' ' ')"
# A replica with no backup yet (a node set up before the primary's first write) is no failure.
printf 'dbs:\n  - path: %s\n    replicas:\n      - name: file\n        type: file\n        path: %s\n' \
  "$work/none/tokens.db" "$work/replica-none" >"$work/node-empty.yml"
status=0
LITESTREAM=$litestream QUORVANE=$quorvane sh "$ops/refresh-replica.sh" -c "$work/node-empty.yml" \
  -g "$group" "$work/none/tokens.db" "$node/empty.db" file >"$work/refresh-empty.log" 2>&1 || status=$?
[ "$status" -eq 1 ] && [ ! -e "$node/empty.db" ] || fail "a refresh from an empty replica: status $status, $(cat "$work/refresh-empty.log")"
[ "$(cat "$work/refresh-empty.log")" = 'refresh-replica: no replica holds a backup yet (file: no backup; live: none); no live file is made' ] ||
  fail "the refresh did not say that no backup exists: $(cat "$work/refresh-empty.log")"
# With a live file, a replica without a backup (a wrong path in the node's configuration) fails.
cp -p "$live" "$node/empty.db"
status=0
LITESTREAM=$litestream QUORVANE=$quorvane sh "$ops/refresh-replica.sh" -c "$work/node-empty.yml" \
  -g "$group" "$work/none/tokens.db" "$node/empty.db" file >"$work/refresh-empty.log" 2>&1 || status=$?
[ "$status" -eq 3 ] && cmp -s "$live" "$node/empty.db" || fail "a refresh from an empty replica over a live file: status $status"
grep -Eq "^refresh-replica: no replica holds a backup of $work/none/tokens.db; $node/empty.db stays, [0-9]+ s old \(file: no backup; live: [0-9]+ s\)\$" \
  "$work/refresh-empty.log" || fail "a refresh from an empty replica over a live file said $(cat "$work/refresh-empty.log")"
rm "$node/empty.db"
# A copy that quorvane cannot read counts as a failed replica; a wrong command line is status 2.
caught_up file 5 # the write above on the replica: a round restores only what moved
status=0
LITESTREAM=$litestream QUORVANE=/bin/false sh "$ops/refresh-replica.sh" -c "$config" -g "$group" \
  "$db" "$live" file >"$work/refresh-unread.log" 2>&1 || status=$?
[ "$status" -eq 3 ] && grep -Eq "^refresh-replica: no replica gave a copy to install; $live stays, [0-9]+ s old \(file: at [^;]+; file: quorvane cannot read its copy; live: [0-9]+ s\)\$" "$work/refresh-unread.log" ||
  fail "a refresh whose copy quorvane cannot read: status $status, $(tail -n 2 "$work/refresh-unread.log")"
[ "$(stat -c %i "$live")" = "$inode" ] && cmp -s "$live" "$work/live.before" || fail "an unread copy replaced the live file"
status=0
out=$(sh "$ops/refresh-replica.sh" "$db" "$live" file 2>&1) || status=$?
[ "$status" -eq 2 ] && [ "$out" = 'usage: refresh-replica.sh [-c CONFIG] [-a SECONDS] [-F] -g GROUP DB LIVE [REPLICA...]' ] ||
  fail "refresh-replica.sh without -g: status $status, $out"
[ "$(ls -A "$node" | LC_ALL=C sort | paste -sd ' ' -)" = ".tokens.db.replicas tokens.db" ] || fail "a failed refresh left $(ls -A "$node" | tr '\n' ' ')"
echo "node: falls back to the next replica, keeps the live file when every replica fails or its copy" \
     "is unreadable, waits for a first backup"

# The refreshed copy on a read-only mount.
caught_up file 5
refresh file || fail "refresh before the read-only check failed"
node_holds
status=0
bash "$src/tests/install/replica_test.sh" "$quorvane" "$params" "$live" || status=$?
[ "$status" -ne 77 ] || skip "no private read-only mount can be made here"
[ "$status" -eq 0 ] || fail "the refreshed copy on a read-only mount"

echo "node: ok"
