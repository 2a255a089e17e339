#!/usr/bin/env bash
# shellcheck disable=SC2015 # "A && B || fail": it fails when either does not hold
# A replica that lost its newest log shows as "validation error", its restore falls short of
# the primary, and moving it aside with Litestream stopped mends it; `litestream replicate
# -exec` around one quorvane run replicates nothing.
# Usage: broken_test.sh <quorvane binary> <source folder> <build folder> [Litestream binary]
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "$(dirname "$0")/lib.sh" "$@"
start_replicas

# --- a broken replica, and its repair ---------------------------------------------------------
phase broken replica
# So far each replica's newest validation says ok. A replica that lost files shows as a
# "checksum mismatch" at every validation; a single one, which the next validation clears,
# shows up now and then around a restart of Litestream beside writers (while the restores
# listed what the primary lists), and after a kill that left a token on the replicas only.
# Right after a restart that cleared the generation, on a file that nobody writes, validation
# reports "replica wait exceeded timeout" until the next write.
for replica in file sftp; do
  for _ in $(seq 150); do
    [ "$(validated "$replica")" = ok ] && break
    sleep 0.1
  done
  [ "$(validated "$replica")" = ok ] ||
    fail "the newest validation of the $replica replica: $(grep "replica=$replica status=" "$work/litestream.log" | tail -n 1)"
done
passing=$(grep -c 'checksum mismatch' "$work/litestream.log") || true
# The newest log segment of the file replica is lost; later writes go on without it. The
# heartbeat pauses, so that the segment lost is that of the tokens.
touch "$work/pause.heartbeat"
q new --db "$db" -c "$params" -b lost -n 5 >/dev/null
caught_up file 5
newest=$(find "$work/replica-file" -name '*.wal.lz4' -printf '%T@ %p\n' | sort -n | tail -n 1 | cut -d' ' -f2-)
broke=$(($(wc -l <"$work/litestream.log") + 1))
rm "$newest"
q new --db "$db" -c "$params" -b after -n 5 >/dev/null
sleep 2
# Litestream says one of two things, by where the lost segment was in its log.
reported() {
  tail -n +"$broke" "$work/litestream.log" |
    grep -Eq 'level=ERROR msg="validation error" db=.* replica=file error="(invalid replica, checksum mismatch|cannot restore: cannot find max wal index for restore: missing initial wal segment: generation=[0-9a-f]+ index=[0-9a-f]+ offset=[0-9]+)"'
}
for _ in $(seq 150); do
  reported && break
  sleep 0.1
done
reported || fail "Litestream did not report the broken file replica"
rm "$work/pause.heartbeat"
# The restore fails, or its copy differs from the primary, or (when a later write rewrote the
# table's pages that the lost segment held, but not those of its index) fails integrity_check.
if restore file "$work/file.db" && q list --db "$work/file.db" >"$work/got.list" &&
   q list --db "$db" | cmp -s - "$work/got.list" && [ "$(sqlite3 -readonly "$work/file.db" 'PRAGMA integrity_check')" = ok ]; then
  fail "a restore from the broken replica gave the primary's rows and passes integrity_check"
fi
# The repair: Litestream stopped, the replica moved aside, Litestream started; it writes a
# new snapshot there. A write follows once it did, so that validation has something to wait for.
stop_litestream TERM
mv "$work/replica-file" "$work/replica-file.broken"
lines=$(($(wc -l <"$work/litestream.log") + 1))
start_litestream
caught_up file 10
q new --db "$db" -c "$params" -b repaired -n 1 >/dev/null
caught_up file 10
for _ in $(seq 150); do
  tail -n +"$lines" "$work/litestream.log" | grep -q 'msg=validator db=.* replica=file status=ok' && break
  sleep 0.1
done
tail -n +"$lines" "$work/litestream.log" | grep -q 'msg=validator db=.* replica=file status=ok' ||
  fail "the repaired file replica did not validate"
rm -rf "$work/replica-file.broken"
echo "validation: every replica's newest ok before the break ($passing passing \"checksum mismatch\");" \
     "the broken replica reported, its restore short of the primary; moved aside with Litestream" \
     "stopped, it restores and validates again"

# --- -exec replicates nothing around a short command ---------------------------------------------
phase -exec
mkdir "$work/exec"
printf 'dbs:\n  - path: %s\n    replicas:\n      - name: file\n        type: file\n        path: %s\n' \
  "$work/exec/tokens.db" "$work/replica-exec" >"$work/exec.yml"
TMPDIR=$work/tmp "$litestream" replicate -config "$work/exec.yml" \
  -exec "$quorvane new --db $work/exec/tokens.db -c $params -b exec -n 1" >"$work/exec.log" 2>&1 ||
  fail "litestream replicate -exec failed: $(cat "$work/exec.log")"
[ "$(sqlite3 -readonly "$work/exec/tokens.db" 'SELECT count(*) FROM tokens')" = 1 ] || fail "the -exec run stored no token"
"$litestream" restore -config "$work/exec.yml" -if-replica-exists -o "$work/exec.db" "$work/exec/tokens.db" >>"$work/exec.log" 2>&1
[ ! -e "$work/exec.db" ] || fail "litestream replicate -exec replicated the token; docs/operations.md says it does not"
echo "-exec: the token is stored, the replica holds nothing"

echo "broken: ok"
