#!/usr/bin/env bash
# shellcheck disable=SC2015 # "A && B || fail": it fails when either does not hold
# The shipped timers as in revocation_test.sh; the primary lost and restored from a replica:
# the restore passes integrity_check and lists what the lost one listed, writes resume, both
# nodes hold a token made after the recovery and refuse one revoked after it.
# Usage: primary_lost_test.sh <quorvane binary> <source folder> <build folder> [Litestream binary]
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "$(dirname "$0")/lib.sh" "$@"
start_timers

# The primary lost and recovered from a replica: writes resume, the nodes follow.
phase primary lost
q new --db "$db" -c "$params" -b lost -n 1 >"$work/lost.out"
caught_up file 20
caught_up sftp 20
q list --db "$db" >"$work/before-loss.list"
stop_supervised
rm -rf "$db" "$db-wal" "$db-shm" "$work/primary/.tokens.db-litestream"
lost=$(date +%s)
"$litestream" restore -config "$config" -o "$db" "$db" >>"$work/restore.log" 2>&1 || fail "the primary's restore failed"
[ "$(sqlite3 -readonly "$db" 'PRAGMA integrity_check')" = ok ] || fail "the recovered primary fails integrity_check"
q list --db "$db" | cmp -s - "$work/before-loss.list" || fail "the recovered primary differs from the lost one"
start_supervised
q new --db "$db" -c "$params" -b recovered -n 1 >"$work/recovered.out" || fail "new on the recovered primary failed"
revoke "$work/lost.out"
accepted_everywhere 60 "$(hashes "$work/recovered.out")"
refused_everywhere 30 "$(hashes "$work/lost.out")"
no_violation "the primary recovered"
echo "primary lost and restored from a replica: writes resume, both nodes hold the new token and refuse" \
     "the revoked one $(($(date +%s) - lost)) s after the loss"

nodes_summary
stop_supervised
echo "primary_lost: ok"
