#!/usr/bin/env bash
# ops/replica-watchdog.sh and ops/heartbeat.sh against stand-ins for Litestream, systemctl,
# date and sleep (stand-ins.sh; no time passes), with a real primary file: when a replica is
# stuck, what the watchdog does to Litestream (real processes stand for it), its lines and its
# exit status. Each case has a folder of its own.
# Usage: watchdog_test.sh <source tree>
set -euo pipefail
src=$(realpath "$1")
# shellcheck source=tests/ops/stand-ins.sh
. "$src/tests/ops/stand-ins.sh"
root=$(mktemp -d)
pids=()
# ours PID: PID is still one of the test's stand-ins for Litestream. With 32768 pids, a dead
# one's pid soon names another process (a test beside this one), which no kill here may reach.
ours() { [ "$(tr '\0' ' ' 2>/dev/null <"/proc/$1/cmdline")" = "/bin/sleep 1000 " ]; }
cleanup() {
  local pid
  for pid in "${pids[@]}"; do ! ours "$pid" || kill -KILL "$pid" 2>/dev/null || true; done
  rm -rf -- "$root"
}
trap cleanup EXIT
failures=0
fail() { echo "FAIL: $case: $*" >&2; failures=$((failures + 1)); }
command -v sqlite3 >/dev/null || { echo "FAIL: sqlite3 is needed (scripts/install-deps.sh)" >&2; exit 1; }

N=1800000000
A=aaaaaaaa11111111

# fresh NAME: a primary whose beat is N, replicas file and sftp, a Litestream process that
# ends on SIGTERM (pid in mainpid) and the one its supervisor starts then (nextpid).
fresh() {
  case=$1
  t=$root/$1
  fake=$t/fake
  db=$t/primary/tokens.db
  mkdir -p "$fake" "$t/primary"
  export fake
  standIns "$t"
  setNow "$N"
  printf '%s\n' "path$(printf '%*s' $((${#db} - 2)) '')replicas" "$db  file,sftp" >"$fake/databases"
  : >"$fake/config"
  sqlite3 "$db" "PRAGMA journal_mode = WAL; CREATE TABLE t (x); PRAGMA user_version = $N" >/dev/null
  # Each replica holds a snapshot of the generation its segments are in.
  echo "file  $A  0  1000  2027-01-15T07:00:00Z" >"$fake/file.snapshots"
  echo "sftp  $A  0  1000  2027-01-15T07:00:00Z" >"$fake/sftp.snapshots"
  spawn mainpid
  spawn nextpid
}
# spawn FILE [ignore]: a process standing for Litestream, its pid in $fake/FILE.
spawn() {
  if [ "${2:-}" = ignore ]; then
    sh -c 'trap "" TERM; exec /bin/sleep 1000' &
  else
    /bin/sleep 1000 &
  fi
  pids+=($!)
  disown $!
  echo $! >"$fake/$1"
}
beat() { sqlite3 "$db" "PRAGMA user_version = $1"; }
# at NAME INDEX OFFSET [after]: replica NAME's newest segment (after: once Litestream restarted).
at() { echo "$1  $A  $2  $3  100  2027-01-15T08:00:00Z" >"$fake/$1.wal${4:+.after}"; }
# watch: one round; sets err and status (it prints nothing on standard output).
watch() {
  : >"$fake/calls"
  status=0
  out=$(PATH=$t/bin:$PATH LITESTREAM=litestream sh "$src/ops/replica-watchdog.sh" -c "$fake/config" "$db" 2>"$t/err") ||
    status=$?
  err=$(cat "$t/err")
  [ -z "$out" ] || fail "standard output: $out"
}
expect() {
  [ "$status" = "$1" ] || fail "status $status, not $1 ($err)"
  [ "$err" = "$2" ] || fail "stderr: \"$err\", not \"$2\""
}
alive() { ours "$(cat "$fake/$1")"; }
# round SECONDS: the clock and the primary's beat SECONDS after N.
round() { setNow $((N + $1)); beat $((N + $1)); }

# --- still or moving: the bound, progress and uploads --------------------------------------------
# Each row: NAME | ROUNDS: "SECONDS:FILE OFFSET:SFTP OFFSET[:SFTP SNAPSHOT SIZE]" ... | STATUS
# of the last round | WHETHER LITESTREAM WAS STOPPED. A round at SECONDS after N, the beat with it.
while IFS='|' read -r name rounds wantStatus stopped; do
  [ -n "$name" ] || continue
  fresh "$name"
  for r in $rounds; do
    IFS=: read -r when fileOff sftpOff snap <<<"$r"
    round "$when"
    at file 0 "$fileOff"
    at sftp 0 "$sftpOff"
    echo "sftp  $A  0  ${snap:-1000}  2027-01-15T08:00:00Z" >"$fake/sftp.snapshots"
    at file 0 $((fileOff + 1)) after
    at sftp 0 $((sftpOff + 1)) after
    watch
  done
  [ "$status" = "$wantStatus" ] || fail "status $status, not $wantStatus ($err)"
  got=no
  alive mainpid || got=yes
  [ "$got" = "$stopped" ] || fail "Litestream stopped: $got, not $stopped ($err)"
  [ "$(echo "$err" | grep -c 'stopping Litestream' || true)" = "$([ "$stopped" = yes ] && echo 1 || echo 0)" ] ||
    fail "the lines: $err"
done <<EOF
the first round knows nothing yet|0:100:100|0|no
both moving every round|0:100:100 10:200:200 20:300:300 30:400:400|0|no
sftp still for 25 s|0:100:100 10:200:100 20:300:100 25:400:100|0|no
sftp still for 26 s|0:100:100 10:200:100 20:300:100 26:400:100|0|yes
sftp far behind but moving|0:900:1 10:1900:2 20:2900:3 30:3900:4 40:4900:5|0|no
an upload under way moves the snapshots|0:100:100:1000 10:200:100:5000 20:300:100:9000 30:400:100:13000 40:500:100:17000|0|no
the snapshots still as well|0:100:100:1000 10:200:100:5000 20:300:100:5000 40:400:100:5000|0|yes
EOF

# The lines of a stop: the warning, then the replica moving again, exit 0.
fresh "a stop and the replica back"
round 0; at file 0 100; at sftp 0 100; watch
round 26; at file 0 200; at sftp 0 100; at sftp 0 900 after; watch
expect 0 "replica-watchdog: warning: sftp: at aaaaaaaa/0/100, still for 26 s while the primary wrote; stopping Litestream (pid $(cat "$fake/mainpid"))
replica-watchdog: info: sftp moving again 0 s after the stop of Litestream (pid $(cat "$fake/mainpid"), now $(cat "$fake/nextpid"))"
alive mainpid && fail "Litestream was not stopped"
alive nextpid || fail "the new Litestream was stopped"
# The next round starts sftp's clock from its move.
round 36; at file 0 300; at sftp 0 900; watch
expect 0 ""

# SIGTERM ignored: SIGKILL 10 s later.
fresh "SIGTERM then SIGKILL"
spawn mainpid ignore
round 0; at file 0 100; at sftp 0 100; watch
round 30; at file 0 200; at sftp 0 900 after; watch
expect 0 "replica-watchdog: warning: sftp: at aaaaaaaa/0/100, still for 30 s while the primary wrote; stopping Litestream (pid $(cat "$fake/mainpid"))
replica-watchdog: warning: Litestream (pid $(cat "$fake/mainpid")) did not end 10 s after SIGTERM; sending SIGKILL
replica-watchdog: info: sftp moving again 10 s after the stop of Litestream (pid $(cat "$fake/mainpid"), now $(cat "$fake/nextpid"))"
sleep 0.2
alive mainpid && fail "Litestream outlived SIGKILL"

# A replica that does not come back: an error, at error priority under journald.
fresh "a replica that does not come back"
round 0; at file 0 100; at sftp 0 100; watch
round 30; at file 0 200; JOURNAL_STREAM=8:1 watch
expect 1 "<4>replica-watchdog: warning: sftp: at aaaaaaaa/0/100, still for 30 s while the primary wrote; stopping Litestream (pid $(cat "$fake/mainpid"))
<3>replica-watchdog: error: sftp: at aaaaaaaa/0/100, still 26 s after Litestream was restarted (pid $(cat "$fake/mainpid"), now $(cat "$fake/nextpid")); see its log"

# A replica that cannot be listed counts as still; its cause is in the line.
fresh "a replica that cannot be listed"
round 0; at file 0 100; echo 'dial tcp 10.0.0.9:22: i/o timeout' >"$fake/sftp.error"; watch
expect 0 ""
round 26; at file 0 200; watch
expect 1 "replica-watchdog: warning: sftp: cannot be listed (dial tcp 10.0.0.9:22: i/o timeout), still for 26 s while the primary wrote; stopping Litestream (pid $(cat "$fake/mainpid"))
replica-watchdog: error: sftp: cannot be listed (dial tcp 10.0.0.9:22: i/o timeout), still 26 s after Litestream was restarted (pid $(cat "$fake/mainpid"), now $(cat "$fake/nextpid")); see its log"

# The S3 client's error goes on over a second line, which Litestream writes as \n: the cause
# stays on the watchdog's one line.
fresh "an error over two lines"
round 0; at file 0 100; printf '%s\n' 'RequestError: send request failed\ncaused by: dial tcp 127.0.0.1:9000: connect: connection refused' >"$fake/sftp.error"; watch
round 26; at file 0 200; rm "$fake/nextpid"; watch
expect 1 "replica-watchdog: warning: sftp: cannot be listed (RequestError: send request failed caused by: dial tcp 127.0.0.1:9000: connect: connection refused), still for 26 s while the primary wrote; stopping Litestream (pid $(cat "$fake/mainpid"))
replica-watchdog: error: Litestream (litestream.service) was not started again within 15 s of its stop"

# Litestream not running, or not started again.
fresh "Litestream not running"
round 0; at file 0 100; at sftp 0 100; watch
kill -KILL "$(cat "$fake/mainpid")"; rm "$fake/nextpid"
round 26; at file 0 200; watch
expect 1 "replica-watchdog: error: sftp: at aaaaaaaa/0/100, still for 26 s while the primary wrote; Litestream (litestream.service) is not running"
fresh "Litestream not started again"
round 0; at file 0 100; at sftp 0 100; watch
rm "$fake/nextpid"
round 26; at file 0 200; watch
expect 1 "replica-watchdog: warning: sftp: at aaaaaaaa/0/100, still for 26 s while the primary wrote; stopping Litestream (pid $(cat "$fake/mainpid"))
replica-watchdog: error: Litestream (litestream.service) was not started again within 15 s of its stop"

# --- a generation without its snapshot ---------------------------------------------------------
# A replica emptied behind Litestream's back: its segments go on in a generation whose snapshot
# is gone. Each row: NAME | FILE'S SNAPSHOTS | SFTP'S SNAPSHOTS (a generation each, - for none)
# | STATUS | STDERR ($meta for Litestream's folder beside the primary). No restart: it cannot help.
# shellcheck disable=SC2034 # B and meta are read by the rows, through eval
B=bbbbbbbb22222222
while IFS='|' read -r name fileSnap sftpSnap status want; do
  [ -n "$name" ] || continue
  fresh "$name"
  # shellcheck disable=SC2034
  meta=$t/primary/.tokens.db-litestream
  for r in file:"$fileSnap" sftp:"$sftpSnap"; do
    if [ "${r#*:}" = - ]; then : >"$fake/${r%%:*}.snapshots"
    else echo "${r%%:*}  $(eval "echo ${r#*:}")  0  1000  2027-01-15T07:00:00Z" >"$fake/${r%%:*}.snapshots"; fi
  done
  round 0; at file 0 100; at sftp 0 100; watch
  expect "$status" "$(eval "echo \"$want\"")"
  alive mainpid || fail "Litestream was stopped"
done <<'EOF'
snapshots in the segments' generation|$A|$A|0|
the file replica without a snapshot|-|$A|1|replica-watchdog: error: file: generation $A holds no snapshot, so no restore works; a new generation mends it: stop Litestream, remove $meta, start Litestream
a snapshot of an older generation only|$A|$B|1|replica-watchdog: error: sftp: generation $A holds no snapshot, so no restore works; a new generation mends it: stop Litestream, remove $meta, start Litestream
both without|-|-|1|replica-watchdog: error: file: generation $A holds no snapshot, so no restore works; sftp: generation $A holds no snapshot, so no restore works; a new generation mends it: stop Litestream, remove $meta, start Litestream
EOF

# --- the primary's beat ----------------------------------------------------------------------
# Each row: NAME | THE BEAT - N AT N | STATUS | STDERR ($db for the primary).
while IFS='|' read -r name offset status want; do
  [ -n "$name" ] || continue
  fresh "$name"
  at file 0 100; at sftp 0 100
  beat $((N + offset))
  watch
  expect "$status" "$(eval "echo \"$want\"")"
  alive mainpid || fail "Litestream was stopped"
done <<'EOF'
a beat as old as the bound|-25|0|
a stale beat|-26|1|replica-watchdog: error: the heartbeat of $db is 26 s old, over 25 s: is quorvane-heartbeat.timer running?
a beat 5 s ahead|5|0|
a beat from the future|6|1|replica-watchdog: error: the heartbeat of $db is 6 s in the future: is the clock right?
EOF

# --- the configuration and the command line ------------------------------------------------------
fresh "a name not in the configuration"
status=0
err=$(PATH=$t/bin:$PATH LITESTREAM=litestream sh "$src/ops/replica-watchdog.sh" -c "$fake/config" "$db" file sfpt 2>&1) || status=$?
expect 1 "replica-watchdog: error: replica sfpt is not in $fake/config for $db (it has file sftp)"
case="usage"
status=0
err=$(sh "$src/ops/replica-watchdog.sh" -b x "$db" 2>&1) || status=$?
expect 2 "usage: replica-watchdog.sh [-c CONFIG] [-b SECONDS] [-u UNIT] [-s STATE] DB [REPLICA...]"

# --- the heartbeat -----------------------------------------------------------------------------
fresh "the heartbeat"
status=0
err=$(PATH=$t/bin:$PATH sh "$src/ops/heartbeat.sh" "$db" 2>&1) || status=$?
expect 0 ""
[ "$(sqlite3 -readonly "$db" 'PRAGMA user_version')" = "$N" ] || fail "the beat is not the clock's time"
status=0
err=$(PATH=$t/bin:$PATH JOURNAL_STREAM=8:1 sh "$src/ops/heartbeat.sh" "$t/none.db" 2>&1) || status=$?
expect 1 "<3>heartbeat: $t/none.db does not exist"
[ ! -e "$t/none.db" ] || fail "the heartbeat made a file"
# A lock held past its 5 s wait: the beat fails with SQLite's cause, at error priority.
sqlite3 "$db" 'PRAGMA journal_mode = DELETE' >/dev/null
(sqlite3 "$db" 'BEGIN EXCLUSIVE; SELECT 1;' '.shell /bin/sleep 8' >/dev/null) &
pids+=($!)
disown $!
/bin/sleep 0.5
status=0
err=$(PATH=$t/bin:$PATH JOURNAL_STREAM=8:1 sh "$src/ops/heartbeat.sh" "$db" 2>&1) || status=$?
[ "$status" = 1 ] || fail "a beat under a held lock: status $status"
[ "$(echo "$err" | tail -n 1)" = "<3>heartbeat: could not write the beat $N into $db" ] || fail "the lines: $err"
case="heartbeat usage"
status=0
err=$(sh "$src/ops/heartbeat.sh" 2>&1) || status=$?
expect 2 "usage: heartbeat.sh DB"

((failures == 0)) || { echo "watchdog_test: $failures failures" >&2; exit 1; }
echo "watchdog_test: passed"
