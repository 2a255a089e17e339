#!/usr/bin/env bash
# ops/refresh-replica.sh against stand-ins for Litestream and the clock (stand-ins.sh), with
# real SQLite files and the built quorvane: which copy it installs, its one line, its exit
# status, and what it leaves on disk. Each case starts from an empty node of its own.
# Usage: refresh_test.sh <quorvane binary> <source tree>
set -euo pipefail
quorvane=$(realpath "$1")
src=$(realpath "$2")
# shellcheck source=tests/ops/stand-ins.sh
. "$src/tests/ops/stand-ins.sh"
root=$(mktemp -d)
trap 'rm -rf -- "$root"' EXIT
failures=0
fail() { echo "FAIL: $case: $*" >&2; failures=$((failures + 1)); }
for tool in sqlite3 getent timeout; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is needed (scripts/install-deps.sh)" >&2; exit 1; }
done

N=1800000000
A=aaaaaaaa11111111
B=bbbbbbbb22222222
db=/var/lib/quorvane/tokens.db
group=nogroup
getent group "$group" >/dev/null || group=$(id -gn)

# A database of two tokens in rollback-journal mode, the copies' common content.
"$quorvane" new --db "$root/base.db" -c "$src/examples/invite-code.yaml" -b eu -n 2 >/dev/null
"$quorvane" list --db "$root/base.db?_journal=DELETE" >/dev/null
[ ! -e "$root/base.db-wal" ] || { echo "FAIL: base.db is still in WAL mode" >&2; exit 1; }

# fresh NAME: a node and a fixture folder of their own; replicas file and sftp in that order.
fresh() {
  case=$1
  t=$root/$1
  fake=$t/fake
  live=$t/node/tokens.db
  mkdir -p "$fake" "$t/node"
  export fake
  standIns "$t"
  setNow "$N"
  printf '%s\n' "path                         replicas" "$db  file,sftp" >"$fake/databases"
  : >"$fake/config"
}
# copyWith BEAT FILE: the two tokens with the heartbeat BEAT.
copyWith() { cp "$root/base.db" "$2" && sqlite3 "$2" "PRAGMA user_version = $1"; }
# replica NAME GENERATION INDEX OFFSET TIME [BEAT]: a segment replica NAME lists (created at
# TIME), and the copy its restore gives (holding BEAT).
replica() {
  echo "$1  $2  $3  $4  100  $5" >>"$fake/$1.wal"
  [ -z "${6:-}" ] || copyWith "$6" "$fake/$1.db"
}
# refresh ARG...: a run as the timer makes it; sets out, err and status.
refresh() {
  : >"$fake/calls"
  status=0
  out=$(PATH=$t/bin:$PATH LITESTREAM=litestream QUORVANE=$quorvane \
        sh "$src/ops/refresh-replica.sh" -c "$fake/config" -g "$group" "$@" 2>"$t/err") || status=$?
  err=$(cat "$t/err")
}
# expect STATUS STDOUT STDERR: the run's status and its lines, written out.
expect() {
  [ "$status" = "$1" ] || fail "status $status, not $1 (stdout: $out; stderr: $err)"
  [ "$out" = "$2" ] || fail "stdout: \"$out\", not \"$2\""
  [ "$err" = "$3" ] || fail "stderr: \"$err\", not \"$3\""
}
# restores: the restores the last run made, on one line.
restores() { grep '^restore' "$fake/calls" | paste -sd ',' - || true; }
# liveBeat: the heartbeat the live file holds.
liveBeat() { sqlite3 -readonly "$live" 'PRAGMA user_version'; }
# installed BEAT: the live file is a copy with BEAT, mode 0640, the group, rollback journal.
installed() {
  [ -f "$live" ] || { fail "no live file"; return; }
  [ "$(liveBeat)" = "$1" ] || fail "the live file holds the beat $(liveBeat), not $1"
  [ "$(stat -c '%a %G' "$live")" = "640 $group" ] || fail "the live file is $(stat -c '%a %G' "$live")"
  [ "$(od -An -tu1 -j18 -N1 "$live" | tr -d ' ')" = 1 ] || fail "the live file is not in rollback-journal mode"
  [ ! -e "$live-wal" ] || fail "a -wal file lies beside the live file"
}

# --- which copy: the youngest position, ties in the configuration's order ------------------------
# Each row: NAME | DATABASES' REPLICAS | FILE'S SEGMENT | SFTP'S SEGMENT | RESTORED | BEAT, AGE.
# A segment is GENERATION INDEX OFFSET TIME; each copy holds the beat N-5 (file) or N-2 (sftp).
while IFS='|' read -r name order fileSeg sftpSeg from; do
  [ -n "$name" ] || continue
  fresh "$name"
  printf '%s\n' "path                         replicas" "$db  $order" >"$fake/databases"
  # shellcheck disable=SC2086 # the segments are four words
  replica file $fileSeg $((N - 5))
  # shellcheck disable=SC2086
  replica sftp $sftpSeg $((N - 2))
  refresh "$db" "$live"
  beat=$((N - 5)) age=5
  [ "$from" = file ] || beat=$((N - 2)) age=2
  fileAt=$(echo "$fileSeg" | awk '{ printf "%s/%s/%s", substr($1, 1, 8), $2, $3 }')
  sftpAt=$(echo "$sftpSeg" | awk '{ printf "%s/%s/%s", substr($1, 1, 8), $2, $3 }')
  if [ "$order" = file,sftp ]; then seen="file: at $fileAt; sftp: at $sftpAt"; else seen="sftp: at $sftpAt; file: at $fileAt"; fi
  expect 0 "refresh-replica: $live restored from $from, $age s old ($seen; live: $age s)" ""
  gen=$(echo "$fileSeg" | cut -d' ' -f1)
  [ "$from" = file ] || gen=$(echo "$sftpSeg" | cut -d' ' -f1)
  [ "$(restores)" = "restore $from $gen" ] || fail "restores: $(restores), not from $from alone"
  installed "$beat"
done <<EOF
sftp further on in the same generation|file,sftp|$A 0 100 2027-01-15T08:00:00Z|$A 0 200 2027-01-15T08:00:00Z|sftp
file further on by its index         |file,sftp|$A 1 0 2027-01-15T08:00:00Z|$A 0 900 2027-01-15T08:00:01Z|file
a tie goes to the first in the file  |file,sftp|$A 0 200 2027-01-15T08:00:00Z|$A 0 200 2027-01-15T08:00:05Z|file
a tie, sftp first in the file        |sftp,file|$A 0 200 2027-01-15T08:00:05Z|$A 0 200 2027-01-15T08:00:00Z|sftp
a newer generation beats a further position|file,sftp|$A 5 9000 2027-01-15T08:00:00Z|$B 0 0 2027-01-15T08:00:09Z|sftp
EOF

# --- nothing new: no restore; then the copy ages past the maximum --------------------------------
fresh "nothing new"
replica file $A 0 100 2027-01-15T08:00:00Z $((N - 5))
replica sftp $A 0 100 2027-01-15T08:00:00Z $((N - 5))
refresh "$db" "$live"
expect 0 "refresh-replica: $live restored from file, 5 s old (file: at aaaaaaaa/0/100; sftp: at aaaaaaaa/0/100; live: 5 s)" ""
setNow $((N + 55))
refresh "$db" "$live"
expect 0 "refresh-replica: $live is up to date with file, 60 s old (file: at aaaaaaaa/0/100; sftp: at aaaaaaaa/0/100; live: 60 s)" ""
[ -z "$(restores)" ] || fail "a round with nothing new restored: $(restores)"
setNow $((N + 56))
refresh "$db" "$live"
expect 1 "" "refresh-replica: the youngest copy, from file, is 61 s old, over the maximum of 60 s (file: at aaaaaaaa/0/100; sftp: at aaaaaaaa/0/100; live: 61 s); $live is unchanged"
[ -z "$(restores)" ] || fail "restored: $(restores)"
installed $((N - 5))
# The live file replaced behind its back (its beat differs from the one installed): restored.
copyWith $((N - 30)) "$live"
setNow "$N"
refresh "$db" "$live"
expect 0 "refresh-replica: $live restored from file, 5 s old (file: at aaaaaaaa/0/100; sftp: at aaaaaaaa/0/100; live: 5 s)" ""

# --- a replica that fails: the copy comes from another, and the status says so -----------------
# Each row: NAME | FIXTURE (run in the case's folder) | STATUS | STDERR. File is at 0/100 with
# the beat N-5, sftp at 0/200 with N-2; the line names what each replica did.
while IFS='|' read -r name fixture status want; do
  [ -n "$name" ] || continue
  fresh "$name"
  replica file $A 0 100 2027-01-15T08:00:00Z $((N - 5))
  replica sftp $A 0 200 2027-01-15T08:00:00Z $((N - 2))
  eval "$fixture"
  refresh "$db" "$live"
  expect "$status" "" "$(eval "echo \"$want\"")"
done <<'EOF'
sftp cannot be listed|echo 'dial tcp 10.0.0.9:22: connect: connection refused' >"$fake/sftp.error"|3|refresh-replica: $live restored from file, 5 s old, but a replica failed (file: at aaaaaaaa/0/100; sftp: cannot list (dial tcp 10.0.0.9:22: connect: connection refused); live: 5 s)
sftp holds no backup|: >"$fake/sftp.wal"|3|refresh-replica: $live restored from file, 5 s old, but a replica failed (file: at aaaaaaaa/0/100; sftp: no backup; live: 5 s)
the youngest fails to restore|echo 'cannot find snapshot' >"$fake/sftp.restore-fails"|3|refresh-replica: $live restored from file, 5 s old, but a replica failed (file: at aaaaaaaa/0/100; sftp: at aaaaaaaa/0/200; sftp: restore failed (cannot find snapshot); live: 5 s)
quorvane cannot read the youngest|echo 'not a database' >"$fake/sftp.db"|3|refresh-replica: $live restored from file, 5 s old, but a replica failed (file: at aaaaaaaa/0/100; sftp: at aaaaaaaa/0/200; sftp: quorvane cannot read its copy; live: 5 s)
the youngest holds no heartbeat|sqlite3 "$fake/sftp.db" 'PRAGMA user_version = 0'|3|refresh-replica: $live restored from file, 5 s old, but a replica failed (file: at aaaaaaaa/0/100; sftp: at aaaaaaaa/0/200; sftp: its copy holds no heartbeat; live: 5 s)
both cannot be listed|echo 'no route' >"$fake/sftp.error"; echo 'no route' >"$fake/file.error"|1|refresh-replica: no replica gave a copy to install (file: cannot list (no route); sftp: cannot list (no route); live: none); no live file is made
neither holds a backup|: >"$fake/sftp.wal"; : >"$fake/file.wal"|1|refresh-replica: no replica holds a backup yet (file: no backup; sftp: no backup; live: none); no live file is made
EOF

# --- a replica that went back is not used ------------------------------------------------------
fresh "went back"
replica file $A 0 300 2027-01-15T08:00:00Z $((N - 5))
replica sftp $A 0 300 2027-01-15T08:00:00Z $((N - 5))
refresh "$db" "$live"
expect 0 "refresh-replica: $live restored from file, 5 s old (file: at aaaaaaaa/0/300; sftp: at aaaaaaaa/0/300; live: 5 s)" ""
# Its newest segments deleted: file lists 0/100 and would restore an older copy.
: >"$fake/file.wal"
replica file $A 0 100 2027-01-15T07:59:00Z $((N - 40))
refresh "$db" "$live" file
expect 3 "" "refresh-replica: no replica gave a copy to install; $live stays, 5 s old (file: went back from aaaaaaaa/0/300 to aaaaaaaa/0/100; live: 5 s)"
[ -z "$(restores)" ] || fail "the replica that went back was restored: $(restores)"
refresh "$db" "$live"
expect 3 "" "refresh-replica: $live restored from sftp, 5 s old, but a replica failed (file: went back from aaaaaaaa/0/300 to aaaaaaaa/0/100; sftp: at aaaaaaaa/0/300; live: 5 s)"
# It stays refused until it passes what it served before.
setNow $((N + 5))
replica file $A 0 400 2027-01-15T08:00:05Z $((N))
refresh "$db" "$live" file
expect 0 "refresh-replica: $live restored from file, 5 s old (file: at aaaaaaaa/0/400; live: 5 s)" ""
installed "$N"
# Emptied, then back at an older position: still below what it served.
: >"$fake/file.wal"
refresh "$db" "$live" file
expect 3 "" "refresh-replica: no replica holds a backup of $db; $live stays, 5 s old (file: no backup; live: 5 s)"
replica file $A 0 200 2027-01-15T08:00:00Z $((N - 20))
refresh "$db" "$live" file
expect 3 "" "refresh-replica: no replica gave a copy to install; $live stays, 5 s old (file: went back from aaaaaaaa/0/400 to aaaaaaaa/0/200; live: 5 s)"
: >"$fake/file.wal"
replica file $A 0 400 2027-01-15T08:00:05Z "$N"

: >"$fake/file.wal"
replica file $B 9 9999 2027-01-15T07:00:00Z $((N - 3600))
refresh "$db" "$live" file
expect 3 "" "refresh-replica: no replica gave a copy to install; $live stays, 5 s old (file: went back from aaaaaaaa/0/400 to bbbbbbbb/9/9999; live: 5 s)"

# A replica asked alone that holds less than the node's copy (an earlier log index): not
# restored, and said.
fresh "a replica behind the node's copy"
replica file $A 1 300 2027-01-15T08:00:00Z $((N - 5))
replica sftp $A 0 100 2027-01-15T07:59:50Z $((N - 40))
refresh "$db" "$live" file
expect 0 "refresh-replica: $live restored from file, 5 s old (file: at aaaaaaaa/1/300; live: 5 s)" ""
refresh "$db" "$live" sftp
expect 3 "" "refresh-replica: no replica gave a copy to install; $live stays, 5 s old (sftp: at aaaaaaaa/0/100; sftp: behind the node's copy, at aaaaaaaa/1/300; live: 5 s)"
[ -z "$(restores)" ] || fail "restored: $(restores)"
# An earlier offset in the same index on another replica says nothing of where its newest
# segment ends: it is restored, and its heartbeat decides.
fresh "an earlier offset on another replica"
replica sftp $A 2 32 2027-01-15T08:00:00Z $((N - 7))
replica file $A 2 0 2027-01-15T08:00:01Z $((N - 3))
refresh "$db" "$live" sftp
expect 0 "refresh-replica: $live restored from sftp, 7 s old (sftp: at aaaaaaaa/2/32; live: 7 s)" ""
refresh "$db" "$live" file
expect 0 "refresh-replica: $live restored from file, 3 s old (file: at aaaaaaaa/2/0; live: 3 s)" ""
# No replica holds a backup while the node has a copy within the maximum age (a wrong path in
# the node's configuration): the copy stays, the status says it is degraded.
fresh "no backup beside a live file"
copyWith $((N - 10)) "$live"
: >"$fake/file.wal"
: >"$fake/sftp.wal"
refresh "$db" "$live"
expect 3 "" "refresh-replica: no replica holds a backup of $db; $live stays, 10 s old (file: no backup; sftp: no backup; live: 10 s)"
setNow $((N + 51))
refresh "$db" "$live"
expect 1 "" "refresh-replica: no replica holds a backup of $db (file: no backup; sftp: no backup; live: 61 s); $live is unchanged"

# --- the age: the maximum, the live file, beats from the future, -F ------------------------------
# Each row: NAME | -a | THE COPY'S BEAT - N | THE LIVE FILE'S BEAT - N (empty: none) | ARGS |
# STATUS | STDOUT | STDERR (with $live). The copy comes from file, the only replica, at 0/100.
while IFS='|' read -r name max copy livebeat args status want wantErr; do
  [ -n "$name" ] || continue
  fresh "$name"
  replica file $A 0 100 2027-01-15T08:00:00Z $((N + copy))
  [ -z "$livebeat" ] || copyWith $((N + livebeat)) "$live"
  # shellcheck disable=SC2086 # no argument or -F
  refresh -a "$max" $args "$db" "$live" file
  expect "$status" "$(eval "echo \"$want\"")" "$(eval "echo \"$wantErr\"")"
done <<'EOF'
a copy as old as the maximum|20|-20|||0|refresh-replica: $live restored from file, 20 s old (file: at aaaaaaaa/0/100; live: 20 s)|
a copy a second over it|20|-21|||1||refresh-replica: the youngest copy, from file, is 21 s old, over the maximum of 20 s (file: at aaaaaaaa/0/100; live: none); no live file is made
a copy as old as the live file|60|-30|-30||0|refresh-replica: $live restored from file, 30 s old (file: at aaaaaaaa/0/100; live: 30 s)|
a copy older than the live file|60|-31|-30||3||refresh-replica: no replica gave a copy to install; $live stays, 30 s old (file: at aaaaaaaa/0/100; file: its copy is older than the live file; live: 30 s)
a beat 5 s ahead of the node|60|5|||0|refresh-replica: $live restored from file, -5 s old (file: at aaaaaaaa/0/100; live: -5 s)|
a beat 6 s ahead of the node|60|6|||1||refresh-replica: no replica gave a copy to install (file: at aaaaaaaa/0/100; file: its copy's beat is 6 s in the future (a clock is wrong); live: none); no live file is made
-F with the live file at the maximum|60|-70|-60|-F|3||refresh-replica: no replica gave a copy to install; $live stays, 60 s old (file: at aaaaaaaa/0/100; file: its copy is older than the live file; live: 60 s)
-F with the live file past it|60|-70|-61|-F|1||refresh-replica: no replica gave a copy to install (file: at aaaaaaaa/0/100; file: its copy is older than the live file; live: 61 s); $live now holds no token (fail closed)
without -F past it|60|-70|-61||1||refresh-replica: no replica gave a copy to install (file: at aaaaaaaa/0/100; file: its copy is older than the live file; live: 61 s); $live is unchanged
EOF
case="-F empties the file"
[ "$(sqlite3 -readonly "$root/-F with the live file past it/node/tokens.db" 'SELECT count(*) FROM tokens')" = 0 ] ||
  fail "the emptied live file still holds tokens"
[ "$(stat -c '%a %G' "$root/-F with the live file past it/node/tokens.db")" = "640 $group" ] || fail "the emptied file's mode or group"
[ "$(sqlite3 -readonly "$root/without -F past it/node/tokens.db" 'SELECT count(*) FROM tokens')" = 2 ] ||
  fail "without -F the live file lost its tokens"

# The node's clock stepped back after an install: its copy is from the future.
fresh "the node's clock stepped back"
replica file $A 0 100 2027-01-15T08:00:00Z "$N"
refresh "$db" "$live" file
expect 0 "refresh-replica: $live restored from file, 0 s old (file: at aaaaaaaa/0/100; live: 0 s)" ""
setNow $((N - 120))
refresh "$db" "$live" file
expect 1 "" "refresh-replica: the node's copy has a beat 120 s in the future (a clock is wrong) (file: at aaaaaaaa/0/100; live: -120 s); $live is unchanged"

# --- the configuration, the names and the group --------------------------------------------------
# Each row: NAME | DATABASES (lines joined by \n) | ARGS AFTER DB LIVE | STDERR (with $live, $fake).
while IFS='|' read -r name table args wantErr; do
  [ -n "$name" ] || continue
  fresh "$name"
  printf '%b\n' "$table" >"$fake/databases"
  replica file $A 0 100 2027-01-15T08:00:00Z $((N - 5))
  # shellcheck disable=SC2086 # the names
  refresh "$db" "$live" $args
  expect 1 "" "$(eval "echo \"$wantErr\"")"
  [ ! -e "$live" ] || fail "a live file was made"
  [ -z "$(restores)" ] || fail "restored: $(restores)"
done <<'EOF'
a name not in the configuration|path                         replicas\n/var/lib/quorvane/tokens.db  file,sftp|file sfpt|refresh-replica: replica sfpt is not in $fake/config for /var/lib/quorvane/tokens.db (it has file sftp); $live is unchanged
the database not in the configuration|path                     replicas\n/var/lib/other/tokens.db  file|file|refresh-replica: $fake/config names no replica of /var/lib/quorvane/tokens.db; $live is unchanged
a path that only starts like the database's|path                             replicas\n/var/lib/quorvane/tokens.db-old  file|file|refresh-replica: $fake/config names no replica of /var/lib/quorvane/tokens.db; $live is unchanged
two replicas called alike|path                         replicas\n/var/lib/quorvane/tokens.db  file,file|file|refresh-replica: two replicas of /var/lib/quorvane/tokens.db in $fake/config are called file (give each a name: of its own); $live is unchanged
EOF
# The databases' table as Litestream pads it: the names of the database asked for only.
fresh "the names of one database among several"
printf '%s\n' "path                             replicas" "/var/lib/quorvane/tokens.db-old  old" \
  "$db      file" "/var/lib/quorvane/a               a,b" >"$fake/databases"
replica file $A 0 100 2027-01-15T08:00:00Z $((N - 5))
refresh "$db" "$live"
expect 0 "refresh-replica: $live restored from file, 5 s old (file: at aaaaaaaa/0/100; live: 5 s)" ""

fresh "a group that does not exist"
replica file $A 0 100 2027-01-15T08:00:00Z $((N - 5))
group=no-such-group-here refresh "$db" "$live"
expect 1 "" "refresh-replica: the group no-such-group-here does not exist; $live is unchanged"

fresh "an unreadable configuration"
status=0
out=$(PATH=$t/bin:$PATH sh "$src/ops/refresh-replica.sh" -c "$t/missing.yml" -g "$group" "$db" "$live" 2>&1) || status=$?
{ [ "$status" = 1 ] && [ "$out" = "refresh-replica: cannot read $t/missing.yml; $live is unchanged" ]; } ||
  fail "status $status, $out"

# One position on two replicas: each names where its newest segment begins, and the one that
# synced later holds more of the log. The copy installed from sftp is not file's.
fresh "one position, another replica"
replica sftp $A 2 0 2027-01-15T08:00:00Z $((N - 7))
replica file $A 2 0 2027-01-15T08:00:01Z $((N - 3))
refresh "$db" "$live" sftp
expect 0 "refresh-replica: $live restored from sftp, 7 s old (sftp: at aaaaaaaa/2/0; live: 7 s)" ""
refresh "$db" "$live" file
expect 0 "refresh-replica: $live restored from file, 3 s old (file: at aaaaaaaa/2/0; live: 3 s)" ""

# Under systemd a failure goes to the journal at error priority, a success at its default.
fresh "journald's priorities"
replica file $A 0 100 2027-01-15T08:00:00Z $((N - 5))
echo 'no route' >"$fake/sftp.error"
JOURNAL_STREAM=8:1234 refresh "$db" "$live"
expect 3 "" "<3>refresh-replica: $live restored from file, 5 s old, but a replica failed (file: at aaaaaaaa/0/100; sftp: cannot list (no route); live: 5 s)"
rm "$fake/sftp.error"
replica sftp $A 0 100 2027-01-15T08:00:00Z $((N - 5))
setNow $((N + 1))
JOURNAL_STREAM=8:1234 refresh "$db" "$live"
expect 0 "refresh-replica: $live is up to date with file, 6 s old (file: at aaaaaaaa/0/100; sftp: at aaaaaaaa/0/100; live: 6 s)" ""

# A wrong command line.
for args in "$db $live" "-a x -g $group $db $live" "-g $group $db"; do
  case="usage: $args"
  status=0
  # shellcheck disable=SC2086 # the arguments
  out=$(sh "$src/ops/refresh-replica.sh" $args 2>&1) || status=$?
  { [ "$status" = 2 ] && [ "$out" = 'usage: refresh-replica.sh [-c CONFIG] [-a SECONDS] [-F] -g GROUP DB LIVE [REPLICA...]' ]; } ||
    fail "status $status, $out"
done

# Nothing is left beside the live file but the file and what the next round reads.
case="leftovers"
left=$(cd "$root/nothing new/node" && find . -mindepth 1 | sort | paste -sd ' ' -)
[ "$left" = "./.tokens.db.replicas ./tokens.db" ] || fail "the node's folder holds $left"

((failures == 0)) || { echo "refresh_test: $failures failures" >&2; exit 1; }
echo "refresh_test: passed"
