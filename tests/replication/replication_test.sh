#!/usr/bin/env bash
# Several introducer nodes on the pinned Litestream, as an operator runs them, on loopback in a
# temporary folder: quorvane writes one primary file; `litestream replicate`, started before
# the first write with the configuration of examples/litestream.yml, copies it to a file
# replica and to an SFTP replica on an sshd started here (key login only); the heartbeat of
# ops/ dates every copy; a node refreshes its copy with ops/refresh-replica.sh.
# Checked:
# - the shipped units pass systemd-analyze verify; their commands run as the units would;
# - new, delete -b, delete -t - and delete-all: after each, a fresh restore from either
#   replica lists what the primary lists;
# - convergence: a restore holds the newest confirmed token within 3 s;
# - 8 writers at once at the default busy timeout: no command fails, and the confirmed tokens
#   are those on the primary and in either restore;
# - Litestream killed (SIGKILL) while writers run and started again: once it caught up, the
#   restores hold every confirmed token;
# - writers killed (SIGKILL): no token stored that was not printed, none unconfirmed but the
#   one in flight, integrity_check ok on the primary and on a restore; after a restart of
#   Litestream, delete -t - of each run's last token leaves it nowhere;
# - the node's refresh while the introducer's group reads the live file in a loop: no read
#   fails, the copy is the primary's; a failing replica leaves the other's copy; with every
#   replica failing, an unreadable copy, or no backup under a live file, the live file stays as
#   it was; the copy on a read-only mount (tests/install/replica_test.sh);
# - a replica that lost its newest log shows as "validation error", and moving it aside with
#   Litestream stopped mends it; `litestream replicate -exec` around one quorvane run
#   replicates nothing;
# - then Litestream under its unit, the heartbeat, the watchdog and two nodes on the shipped
#   timers: the time from a revocation until both nodes refuse the token; and for each fault (the
#   SFTP connection dropped with sshd listening, the file replica's disk full then freed, a
#   misspelt replica name, Litestream stopped past the maximum age, the primary lost and
#   restored from a replica, the SFTP replica's newest two segments deleted) the nodes refuse a
#   token revoked after it within 30 s or their refresh exits 1 saying why, the watchdog repairs
#   or fails loudly, and no refresh ever exits 0 over a copy older than the maximum age or
#   failing integrity_check.
# The writers are bounded by count as well as time (a replica grows by kilobytes a token, the
# primary's log does not shrink during a burst); every loop is bounded in time; everything goes
# when the test ends, whatever the outcome (KEEP=1 leaves the folder for a look). It prints its
# figures: convergence, revocation and repair times, counts, the heartbeat's cost, the peak disk
# use, its duration.
# Needs root (sshd, the introducer's group, setpriv, a PID and mount namespace, a tmpfs), sshd,
# sqlite3, unshare and systemd-analyze; a missing one skips the test (77), and fails it in CI
# (CI=true).
# Usage: replication_test.sh <quorvane binary> <source folder> <build folder>
# shellcheck disable=SC2015,SC2016,SC2012 # "check && check || fail" fails when either check does;
# single quotes hold the scripts of sh -c; ls lists folders of known names
set -euo pipefail
quorvane=$(realpath "$1")
src=$(realpath "$2")
build=$(realpath "$3")
params=$src/examples/invite-code.yaml
began=$SECONDS
fail() { echo "FAIL: $*" >&2; exit 1; }
skip() {
  [ "${CI:-}" = true ] && fail "$* (CI must run this test)"
  echo "skip: $*"
  exit 77
}

[ "$(id -u)" -eq 0 ] || skip "the test needs root (sshd, chgrp to the introducer's group, setpriv)"
sshd=/usr/sbin/sshd
[ -x "$sshd" ] || skip "no sshd (Debian's openssh-server)"
for tool in ssh ssh-keygen sftp sqlite3 setpriv unshare; do
  command -v "$tool" >/dev/null || skip "$tool is not installed"
done
command -v systemd-analyze >/dev/null || skip "systemd-analyze is not installed (Debian's systemd)"
litestream=$("$src/scripts/litestream.sh" "$build/litestream") ||
  skip "the pinned Litestream could not be fetched (scripts/litestream.sh)"
[ "$("$litestream" version)" = v0.3.13 ] || fail "$litestream is not Litestream v0.3.13"
# The test runs in a PID and mount namespace of its own: whatever it started (Litestream under
# its supervisor, the timers' loops, their restores) ends with it, and the small file system
# of the full-disk case is mounted where only the test sees it.
if [ -z "${QUORVANE_REPLICATION_NS:-}" ]; then
  unshare --pid --fork --kill-child --mount-proc --mount --propagation private true 2>/dev/null ||
    skip "no PID and mount namespace can be made here (unshare)"
  QUORVANE_REPLICATION_NS=1 exec unshare --pid --fork --kill-child --mount-proc --mount \
    --propagation private bash "$0" "$@"
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/quorvane-replication.XXXXXX")
chmod 0711 "$work" # the introducer's user passes through to the node's folder
# On the way out every process the test started is killed (it is the first process of its
# PID namespace: every other one there is its own), the small file system is unmounted, then
# the folder goes.
cleanup() {
  local status=$?
  local pid
  for pid in $(jobs -p); do kill -KILL "$pid" 2>/dev/null || true; done
  for pid in /proc/[0-9]*; do
    pid=${pid#/proc/}
    [ "$pid" -ne $$ ] && [ "$pid" -ne "$BASHPID" ] && kill -KILL "$pid" 2>/dev/null || true
  done
  wait 2>/dev/null || true
  umount "$work/replica-file" 2>/dev/null || true
  [ -f "$work/peak" ] && echo "peak disk use of the test folder: $(($(cat "$work/peak") / 1024)) MiB"
  if [ -n "${KEEP:-}" ]; then echo "kept $work"; else rm -rf "$work"; fi
  echo "duration: $((SECONDS - began)) s"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 1' HUP INT TERM
mkdir "$work/primary" "$work/tmp" "$work/w" "$work/ssh" "$work/node"

# The disk use of everything the test made, sampled five times a second, the peak kept.
(
  peak=0
  while :; do
    kb=$(du -sk "$work" 2>/dev/null | cut -f1) || kb=0
    if [ "${kb:-0}" -gt "$peak" ]; then peak=$kb; echo "$peak" >"$work/peak.new"; mv "$work/peak.new" "$work/peak"; fi
    sleep 0.2
  done
) &

# --- helpers ---------------------------------------------------------------------------------
db=$work/primary/tokens.db
config=$work/litestream.yml
q() { "$quorvane" "$@"; }
now() { echo "${EPOCHREALTIME/./}"; } # microseconds
# keys FILE: the stored hashes, sorted.
keys() { sqlite3 -readonly "$1" 'SELECT key FROM tokens' | LC_ALL=C sort; }
# hashes FILE...: the hashes that new printed; confirmed FILE...: those followed by their
# "Successfully inserted" line.
hashes() { sed -n 's/^{"level":"debug","message":"SHA265 hashed and base64 encoded invite token (saved in db): \(.*\)"}$/\1/p' "$@"; }
confirmed() {
  awk '/^\{"level":"debug","message":"SHA265 hashed and base64 encoded invite token \(saved in db\): / {
         hash = $0; sub(/.*\(saved in db\): /, "", hash); sub(/"\}$/, "", hash); next }
       $0 == "{\"level\":\"debug\",\"message\":\"Successfully inserted invite token to database\"}" {
         if (hash != "") print hash; hash = "" }' "$@"
}
# restore REPLICA OUT: a fresh restore of the primary from REPLICA into OUT.
restore() {
  rm -f "$2" "$2".tmp-wal "$2".tmp-shm
  "$litestream" restore -config "$config" -replica "$1" -o "$2" "$db" >>"$work/restore.log" 2>&1
}
# caught_up REPLICA SECONDS: restores from REPLICA until the copy lists exactly what the primary
# lists, for at most SECONDS; fails the test after that.
caught_up() {
  local replica=$1 limit=$(($2 * 1000000)) start
  start=$(now)
  q list --db "$db" >"$work/want.list"
  while :; do
    if restore "$replica" "$work/$replica.db" && q list --db "$work/$replica.db" >"$work/got.list" &&
       cmp -s "$work/want.list" "$work/got.list"; then
      return 0
    fi
    [ $(($(now) - start)) -lt "$limit" ] ||
      fail "the $replica replica did not catch up within $2 s: $(diff "$work/want.list" "$work/got.list" | head -n 5)"
    sleep 0.1
  done
}
litestream_pid=
start_litestream() {
  TMPDIR=$work/tmp "$litestream" replicate -config "$config" >>"$work/litestream.log" 2>&1 &
  litestream_pid=$!
}
stop_litestream() { # SIGNAL
  kill "-$1" "$litestream_pid"
  { wait "$litestream_pid" || true; } 2>/dev/null # no "Killed" notice from bash
}
# phase NAME: a line in Litestream's log where a part of the test begins, for a look (KEEP=1).
phase() { echo "=== test: $*" >>"$work/litestream.log"; }
# validated REPLICA: the status (ok, mismatch) of the newest validation of REPLICA in the log.
validated() {
  grep "msg=validator db=.* replica=$1 status=" "$work/litestream.log" | tail -n 1 | sed 's/.* status=\([a-z]*\) .*/\1/'
}
# same_sets NAME A B: the two sorted lists of hashes are the same.
same_sets() {
  cmp -s "$2" "$3" || fail "$1: $(wc -l <"$2") against $(wc -l <"$3") hashes: $(LC_ALL=C comm -3 "$2" "$3" | head -n 3)"
}

# --- sshd on 127.0.0.1, key login only ---------------------------------------------------------
# sshd wants its privilege-separation folder /run/sshd; it gets one in a private mount of /run,
# so that nothing outside the test folder changes.
ssh-keygen -q -t ed25519 -N '' -C replication-host -f "$work/ssh/host"
ssh-keygen -q -t ed25519 -N '' -C replication-client -f "$work/ssh/client"
cp "$work/ssh/client.pub" "$work/ssh/authorized_keys"
port=
for _ in 1 2 3 4 5; do
  candidate=$((20000 + RANDOM % 40000))
  cat >"$work/ssh/sshd_config" <<EOF
Port $candidate
ListenAddress 127.0.0.1
HostKey $work/ssh/host
PidFile none
AuthorizedKeysFile $work/ssh/authorized_keys
AuthenticationMethods publickey
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
AllowUsers root
StrictModes no
UsePAM no
Subsystem sftp internal-sftp
EOF
  : >"$work/sshd.log"
  unshare -m sh -c 'mount -t tmpfs -o size=64k,mode=0755 tmpfs /run && mkdir -m 0755 /run/sshd &&
    exec "$0" -D -e -f "$1"' "$sshd" "$work/ssh/sshd_config" >"$work/sshd.log" 2>&1 &
  sshd_pid=$!
  for _ in $(seq 50); do
    grep -q "Server listening on 127.0.0.1 port $candidate" "$work/sshd.log" && break
    kill -0 "$sshd_pid" 2>/dev/null || break
    sleep 0.1
  done
  if grep -q "Server listening on 127.0.0.1 port $candidate" "$work/sshd.log"; then
    port=$candidate
    break
  fi
  kill "$sshd_pid" 2>/dev/null || true
  wait "$sshd_pid" 2>/dev/null || true
  grep -q 'Address already in use' "$work/sshd.log" || break
done
[ -n "$port" ] || skip "sshd did not start: $(cat "$work/sshd.log")"
echo "[127.0.0.1]:$port $(cat "$work/ssh/host.pub")" >"$work/ssh/known_hosts"
sshopts=(-F /dev/null -o BatchMode=yes -o StrictHostKeyChecking=yes
         -o "UserKnownHostsFile=$work/ssh/known_hosts" -o IdentitiesOnly=yes)
out=$(ssh "${sshopts[@]}" -o PreferredAuthentications=password,keyboard-interactive \
  -p "$port" root@127.0.0.1 true 2>&1) && fail "sshd let a login in without a key"
# ssh ends its messages with a carriage return and a line feed.
[ "$(tail -n 1 <<<"$out" | tr -d '\r')" = 'root@127.0.0.1: Permission denied (publickey).' ] ||
  fail "a login without a key: $out"
sftp "${sshopts[@]}" -i "$work/ssh/client" -P "$port" -b - root@127.0.0.1 <<<"ls $work" >/dev/null ||
  fail "sftp with the test's key failed"

# --- Litestream with the shipped configuration --------------------------------------------------
# examples/litestream.yml with this folder's paths, the local sshd, and validation every 5 s
# instead of hourly, so that the test sees it.
shipped=$(<"$src/examples/litestream.yml")
# replace TEXT BY COUNT: every TEXT becomes BY; TEXT must occur on COUNT lines.
replace() {
  local n
  n=$(grep -cF -- "$1" <<<"$shipped") || true
  [ "$n" -eq "$3" ] || fail "examples/litestream.yml has \"$1\" on $n lines, not $3"
  shipped=${shipped//"$1"/"$2"}
}
replace /var/lib/quorvane/tokens.db "$db" 1
replace /var/backups/quorvane/tokens "$work/replica-file" 1
replace backup.example.net:22 "127.0.0.1:$port" 1
replace 'user: quorvane-replica' 'user: root' 1
replace /etc/litestream/id_ed25519 "$work/ssh/client" 1
replace /srv/quorvane/tokens "$work/replica-sftp" 1
replace 'validation-interval: 1h' 'validation-interval: 5s' 2
printf '%s\n' "$shipped" >"$config"
grep -q 'sync-interval: 1s' "$config" || fail "examples/litestream.yml does not sync every second"

# --- the shipped units, checked and run as systemd would ----------------------------------------
# Each unit of ops/systemd/ with this folder's paths, checked by systemd-analyze verify. No systemd
# runs here: a service runs as its ExecStart= with only its Environment= (its PATH first, with
# the folder bin/ standing for /usr/local/bin and /usr/local/sbin), its UMask= and, for
# PrivateTmp=, TMPDIR in this folder; a timer is a loop that starts its service every
# OnUnitActiveSec=; litestream.service is started again RestartSec= after it ends
# (Restart=always), and bin/systemctl answers `show -P MainPID` for it. They run as root, not
# as the units' User=.
mkdir "$work/bin" "$work/units" "$work/node1" "$work/node2"
ln -s "$litestream" "$work/bin/litestream"
ln -s "$quorvane" "$work/bin/quorvane"
for script in refresh-replica.sh heartbeat.sh replica-watchdog.sh; do
  [ -x "$src/ops/$script" ] || fail "ops/$script is not executable"
  ln -s "$src/ops/$script" "$work/bin/$script"
done
cat >"$work/bin/systemctl" <<EOF2
#!/bin/sh
[ "\$*" = "show -P MainPID litestream.service" ] || { echo "systemctl here answers show -P MainPID litestream.service only, not \$*" >&2; exit 1; }
cat "$work/litestream.pid" 2>/dev/null || echo 0
EOF2
chmod 0755 "$work/bin/systemctl"
# unit NAME [DEST [LIVE]]: ops/systemd/NAME with this folder's paths, as units/DEST (default NAME);
# LIVE stands for the node's copy.
unit() {
  local dest=$work/units/${2:-$1}
  [ -f "$src/ops/systemd/$1" ] || fail "ops/systemd/$1 is missing"
  sed -e "s|/usr/local/sbin:/usr/local/bin:|$work/bin:|" -e "s|PATH=/usr/local/bin:|PATH=$work/bin:|" \
      -e "s|/usr/local/sbin/|$work/bin/|g" -e "s|/usr/local/bin/litestream|$work/bin/litestream|g" \
      -e "s|/etc/litestream.yml|${4:-$config}|g" -e "s|/var/lib/quorvane/tokens.db|$db|g" \
      -e "s|/var/lib/introducer/tokens.db|${3:-$work/node1/tokens.db}|g" -e "s|-g introducer|-g 65534|" \
      -e "s|ReadWritePaths=.*|ReadWritePaths=$work|" "$src/ops/systemd/$1" >"$dest"
  ! grep -E '^(ExecStart|Environment)=.*(/usr/local|/etc/|/var/)' "$dest" || fail "units/${2:-$1} keeps a path of the machine"
}
for name in litestream.service quorvane-heartbeat.service quorvane-heartbeat.timer \
            quorvane-watchdog.service quorvane-watchdog.timer quorvane-refresh.timer; do
  unit "$name"
done
nodeConfig=$work/node.yml
unit quorvane-refresh.service quorvane-refresh.service "$work/node1/tokens.db" "$nodeConfig"
mkdir "$work/units/node2"
unit quorvane-refresh.service node2/quorvane-refresh.service "$work/node2/tokens.db" "$nodeConfig"
cp "$work/units/quorvane-refresh.timer" "$work/units/node2/"
out=$(cd "$work/units" && systemd-analyze verify ./*.service ./*.timer node2/*.service node2/*.timer 2>&1) ||
  fail "systemd-analyze verify: $out"
[ -z "$out" ] || fail "systemd-analyze verify says: $out"
# setting UNIT KEY: the value of KEY= in the unit, which must be there once.
setting() {
  [ "$(grep -c "^$2=" "$1")" -eq 1 ] || fail "$1 has $(grep -c "^$2=" "$1") lines $2="
  sed -n "s/^$2=//p" "$1"
}
# run_unit UNIT: the service's command as systemd starts it, in a subshell that becomes it.
run_unit() {
  local env=() line argv
  while IFS= read -r line; do env+=("${line#Environment=}"); done < <(grep '^Environment=' "$1")
  read -r -a argv <<<"$(setting "$1" ExecStart)"
  umask "$(setting "$1" UMask)"
  exec env -i "${env[@]}" TMPDIR="$work/tmp" "${argv[@]}"
}
[ "$(setting "$work/units/litestream.service" Restart)" = always ] || fail "litestream.service is not Restart=always"
# timer NAME TIMER AFTER [DELAY]: starts TIMER's service every OnUnitActiveSec= until the file
# stop.NAME exists (and for 15 minutes at most), skipping a start while pause.NAME exists; each
# run is a line of NAME.runs: its start and end (Unix seconds), its status and its output on
# one line. AFTER is a command run after each run with its start and status. DELAY: the first
# start, in seconds.
timer() {
  local name=$1 timer=$2 after=$3 period service start status left until=$((SECONDS + 900))
  period=$(setting "$timer" OnUnitActiveSec)
  period=${period%s}
  service=${timer%.timer}.service
  sleep "${4:-0}"
  while [ ! -e "$work/stop.$name" ] && [ "$SECONDS" -lt "$until" ]; do
    start=$(now)
    if [ ! -e "$work/pause.$name" ]; then
      status=0
      (run_unit "$service") >"$work/$name.out" 2>&1 || status=$?
      "$after" "$start" "$status"
      echo "$((start / 1000000)) $(($(now) / 1000000)) $status $(tr '\n' ' ' <"$work/$name.out")" >>"$work/$name.runs"
    fi
    left=$((start + period * 1000000 - $(now)))
    [ "$left" -le 0 ] || sleep "$(printf '%d.%06d' $((left / 1000000)) $((left % 1000000)))"
  done
}
nothing() { :; }
# supervised: litestream.service under its supervisor until stop.litestream exists; the pid
# file names the running process (0 between two).
supervised() {
  local pause until=$((SECONDS + 900))
  pause=$(setting "$work/units/litestream.service" RestartSec)
  while [ ! -e "$work/stop.litestream" ] && [ "$SECONDS" -lt "$until" ]; do
    (run_unit "$work/units/litestream.service") >>"$work/litestream.log" 2>&1 &
    echo $! >"$work/litestream.pid"
    status=0
    { wait $! || status=$?; } 2>/dev/null # no "Killed" notice from bash
    echo 0 >"$work/litestream.pid"
    echo "=== test: litestream.service ended with status $status" >>"$work/litestream.log"
    sleep "$pause"
  done
}
# start_supervised, stop_supervised: the supervisor and its Litestream started, or both ended
# (SIGTERM, then SIGKILL after 15 s, as systemctl stop would).
start_supervised() {
  rm -f "$work/stop.litestream"
  echo 0 >"$work/litestream.pid"
  supervised &
  echo $! >"$work/supervisor.pid"
  for _ in $(seq 100); do
    [ "$(cat "$work/litestream.pid")" -gt 0 ] && return 0
    sleep 0.1
  done
  fail "litestream.service did not start"
}
stop_supervised() {
  local pid
  touch "$work/stop.litestream"
  pid=$(cat "$work/litestream.pid")
  if [ "$pid" -gt 0 ]; then
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 150); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
  fi
  pid=$(cat "$work/supervisor.pid")
  for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  ! kill -0 "$pid" 2>/dev/null || fail "the supervisor of Litestream did not end"
}
beat() { sqlite3 -readonly "$1" 'PRAGMA user_version'; } # FILE: the heartbeat it holds
echo "units: systemd-analyze verify finds nothing in the $(find "$work/units" -maxdepth 2 \( -name '*.service' -o -name '*.timer' \) | wc -l) units"
start_litestream
for _ in $(seq 50); do
  [ "$(grep -c '"replicating to"' "$work/litestream.log")" -eq 2 ] && break
  sleep 0.1
done
[ "$(grep -c '"replicating to"' "$work/litestream.log")" -eq 2 ] ||
  fail "Litestream did not start: $(cat "$work/litestream.log")"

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
step 3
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
for i in $(seq 8); do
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

# --- writers killed -----------------------------------------------------------------------------
phase writers killed
# Each is killed at a random moment once it stored its first token. A kill after the commit of
# a token and before its "Successfully inserted" line leaves that token stored, unconfirmed;
# that is no rare instant, it happens to some of the four in most runs. A kill in the instant
# after the commit reached the log and before SQLite's shared index took it leaves a token
# that the replicas have and the primary not; restarting Litestream (the last connection to
# the file) makes SQLite's recovery take it on the primary too. So, as docs/operations.md
# says: restart Litestream, then revoke the last token each killed run printed.
# killed_writer N: new -n 5000 for bucket killN, killed within 0.1 s of its first stored
# token; its exit status goes to N.status (its own shell reaps it, without a notice).
killed_writer() {
  local n=$1 out=$work/w/$1.killed pid status=0
  "$quorvane" new --db "$db" -c "$params" -b "kill$n" -n 5000 >"$out" &
  pid=$!
  for _ in $(seq 500); do
    grep -q 'Successfully inserted' "$out" && break
    sleep 0.01
  done
  sleep "0.0$((RANDOM % 10))"
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || status=$?
  echo "$status" >"$work/w/$n.status"
}
for n in 21 22 23 24; do
  killed_writer "$n" 2>/dev/null &
  pids[n]=$!
done
for n in 21 22 23 24; do
  wait "${pids[n]}"
  [ "$(cat "$work/w/$n.status")" -eq 137 ] || fail "writer $n ended with status $(cat "$work/w/$n.status"), not by the kill"
done
[ "$(sqlite3 -readonly "$db" 'PRAGMA integrity_check')" = ok ] || fail "integrity_check on the primary after the kills"
stop_litestream TERM
start_litestream
[ "$(sqlite3 -readonly "$db" 'PRAGMA integrity_check')" = ok ] || fail "integrity_check on the primary after the restart"
in_flight=0
for n in 21 22 23 24; do
  confirmed "$work/w/$n.killed" | LC_ALL=C sort >"$work/k.confirmed"
  hashes "$work/w/$n.killed" | LC_ALL=C sort >"$work/k.printed"
  sqlite3 -readonly "$db" "SELECT key FROM tokens WHERE buckets = 'kill$n'" | LC_ALL=C sort >"$work/k.stored"
  [ -s "$work/k.confirmed" ] || fail "killed writer $n confirmed no token"
  [ -z "$(LC_ALL=C comm -23 "$work/k.confirmed" "$work/k.stored")" ] || fail "killed writer $n: a confirmed token is missing"
  [ -z "$(LC_ALL=C comm -13 "$work/k.printed" "$work/k.stored")" ] || fail "killed writer $n: a stored token was never printed"
  unconfirmed=$(LC_ALL=C comm -23 "$work/k.stored" "$work/k.confirmed")
  if [ -n "$unconfirmed" ]; then
    [ "$unconfirmed" = "$(hashes "$work/w/$n.killed" | tail -n 1)" ] ||
      fail "killed writer $n: stored tokens without their confirmation: $unconfirmed"
    in_flight=$((in_flight + 1))
  fi
done
caught_up file 10
caught_up sftp 10
for replica in file sftp; do
  [ "$(sqlite3 -readonly "$work/$replica.db" 'PRAGMA integrity_check')" = ok ] || fail "integrity_check on the $replica restore"
done
# The revocation of each run's last printed token; a token that is not stored counts 0.
: >"$work/revoked"
for n in 21 22 23 24; do
  token=$(sed -n 's/^{"level":"info","message":"Generated invite token \([^ ]*\) for buckets .*/\1/p' "$work/w/$n.killed" | tail -n 1)
  hashes "$work/w/$n.killed" | tail -n 1 >>"$work/revoked"
  printf '%s\n' "$token" | q delete --db "$db" -t - | tail -n 1 | grep -Eq '^\{"level":"info","message":"Successfully deleted [01] invite token\(s\) with token ' ||
    fail "delete -t - of writer $n's last token failed"
done
caught_up file 10
caught_up sftp 10
LC_ALL=C sort -o "$work/revoked" "$work/revoked"
for copy in "$db" "$work/file.db" "$work/sftp.db"; do
  [ -z "$(keys "$copy" | LC_ALL=C comm -12 - "$work/revoked")" ] || fail "$copy still holds a revoked token"
done
echo "4 writers killed: integrity_check ok on the primary and both restores; every confirmed token" \
     "stored, no unprinted one; $in_flight stored in flight (committed, not confirmed), revoked with delete -t -"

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
  LITESTREAM=$litestream QUORVANE=$quorvane sh "$src/ops/refresh-replica.sh" -c "$use" -g "$group" \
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
  sh "$src/ops/refresh-replica.sh" -c "$config" -g "$group" "$db" "$live" 2>&1 >/dev/null) ||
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
LITESTREAM=$litestream QUORVANE=$quorvane sh "$src/ops/refresh-replica.sh" -c "$work/node-empty.yml" \
  -g "$group" "$work/none/tokens.db" "$node/empty.db" file >"$work/refresh-empty.log" 2>&1 || status=$?
[ "$status" -eq 1 ] && [ ! -e "$node/empty.db" ] || fail "a refresh from an empty replica: status $status, $(cat "$work/refresh-empty.log")"
[ "$(cat "$work/refresh-empty.log")" = 'refresh-replica: no replica holds a backup yet (file: no backup; live: none); no live file is made' ] ||
  fail "the refresh did not say that no backup exists: $(cat "$work/refresh-empty.log")"
# With a live file, a replica without a backup (a wrong path in the node's configuration) fails.
cp -p "$live" "$node/empty.db"
status=0
LITESTREAM=$litestream QUORVANE=$quorvane sh "$src/ops/refresh-replica.sh" -c "$work/node-empty.yml" \
  -g "$group" "$work/none/tokens.db" "$node/empty.db" file >"$work/refresh-empty.log" 2>&1 || status=$?
[ "$status" -eq 3 ] && cmp -s "$live" "$node/empty.db" || fail "a refresh from an empty replica over a live file: status $status"
grep -Eq "^refresh-replica: no replica holds a backup of $work/none/tokens.db; $node/empty.db stays, [0-9]+ s old \(file: no backup; live: [0-9]+ s\)\$" \
  "$work/refresh-empty.log" || fail "a refresh from an empty replica over a live file said $(cat "$work/refresh-empty.log")"
rm "$node/empty.db"
# A copy that quorvane cannot read counts as a failed replica; a wrong command line is status 2.
caught_up file 5 # the write above on the replica: a round restores only what moved
status=0
LITESTREAM=$litestream QUORVANE=/bin/false sh "$src/ops/refresh-replica.sh" -c "$config" -g "$group" \
  "$db" "$live" file >"$work/refresh-unread.log" 2>&1 || status=$?
[ "$status" -eq 3 ] && grep -Eq "^refresh-replica: no replica gave a copy to install; $live stays, [0-9]+ s old \(file: at [^;]+; file: quorvane cannot read its copy; live: [0-9]+ s\)\$" "$work/refresh-unread.log" ||
  fail "a refresh whose copy quorvane cannot read: status $status, $(tail -n 2 "$work/refresh-unread.log")"
[ "$(stat -c %i "$live")" = "$inode" ] && cmp -s "$live" "$work/live.before" || fail "an unread copy replaced the live file"
status=0
out=$(sh "$src/ops/refresh-replica.sh" "$db" "$live" file 2>&1) || status=$?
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

# --- two nodes, the heartbeat, the watchdog: the shipped timers ----------------------------------
phase units
# From here Litestream runs as litestream.service under its supervisor, the watchdog and two
# nodes' refreshes on their timers, beside the heartbeat. Each node reads the SFTP replica with
# a key of its own that may only read: `restrict,command="internal-sftp -R"`.
stop_litestream TERM
ssh-keygen -q -t ed25519 -N '' -C replication-node -f "$work/ssh/node"
echo "restrict,command=\"internal-sftp -R\" $(cat "$work/ssh/node.pub")" >>"$work/ssh/authorized_keys"
sed "s|key-path: $work/ssh/client|key-path: $work/ssh/node|" "$config" >"$nodeConfig"
grep -q "key-path: $work/ssh/node$" "$nodeConfig" || fail "the node's configuration keeps the primary's key"
echo "put $nodeConfig $work/replica-sftp/planted" >"$work/put.batch"
sftp "${sshopts[@]}" -i "$work/ssh/node" -P "$port" -b "$work/put.batch" root@127.0.0.1 >"$work/put.log" 2>&1 &&
  fail "the node's key wrote to the SFTP replica"
[ ! -e "$work/replica-sftp/planted" ] || fail "the node's key planted a file in the SFTP replica"
grep -q 'Permission denied' "$work/put.log" || fail "a write with the node's key: $(cat "$work/put.log")"
start_supervised
caught_up file 10
caught_up sftp 10
# checked START STATUS: after a node's run, a refresh that said 0 installed a copy whose
# heartbeat is at most 60 s (the default maximum age) older than the run's start, no older
# than the copy it replaced, and that passes integrity_check; anything else goes to the file
# violations.
checked() {
  local live=$work/$name/tokens.db got
  [ "$2" -eq 0 ] || return 0
  [ -e "$live" ] || { echo "$name: status 0 and no live file" >>"$work/violations"; return 0; }
  got=$(beat "$live")
  [ "$got" -ge $(($1 / 1000000 - 60)) ] ||
    echo "$name: installed a copy $(($1 / 1000000 - got)) s old at the start of the run" >>"$work/violations"
  [ "$got" -ge "${previous:-0}" ] ||
    echo "$name: installed a copy $((previous - got)) s older than the one it replaced" >>"$work/violations"
  previous=$got
  [ "$(sqlite3 -readonly "$live" 'PRAGMA integrity_check')" = ok ] ||
    echo "$name: installed a copy that fails integrity_check" >>"$work/violations"
}
: >"$work/violations"
chgrp 65534 "$work/node1" "$work/node2"
chmod 0750 "$work/node1" "$work/node2"
(name=node1 && timer node1 "$work/units/quorvane-refresh.timer" checked) &
(name=node2 && timer node2 "$work/units/node2/quorvane-refresh.timer" checked 7) &
timer watchdog "$work/units/quorvane-watchdog.timer" nothing 3 &
# accepts NODE HASH: the introducer of NODE finds the hash in its copy.
accepts() {
  as_introducer "$quorvane" list --db "file:$work/$1/tokens.db?mode=ro" 2>/dev/null | grep -qF -- "$2"
}
# refused_everywhere SECONDS HASH...: waits until no node accepts any of the hashes; fails the
# test after SECONDS.
refused_everywhere() {
  local limit=$(($1 * 1000000)) start hash node
  start=$(now)
  shift
  for hash in "$@"; do
    for node in node1 node2; do
      while accepts "$node" "$hash"; do
        [ $(($(now) - start)) -lt "$limit" ] || fail "$node still accepts a revoked token after $((limit / 1000000)) s"
        sleep 0.1
      done
    done
  done
}
# accepted_everywhere SECONDS HASH: waits until both nodes accept it.
accepted_everywhere() {
  local limit=$(($1 * 1000000)) start node
  start=$(now)
  for node in node1 node2; do
    until accepts "$node" "$2"; do
      [ $(($(now) - start)) -lt "$limit" ] || fail "$node does not accept a new token after $1 s: $(tail -n 2 "$work/$node.runs")"
      sleep 0.2
    done
  done
}
# revoke FILE: revokes the token that new wrote into FILE (printed as it would be read).
revoke() {
  sed -n 's/^{"level":"info","message":"Generated invite token \([^ ]*\) for buckets .*/\1/p' "$1" |
    q delete --db "$db" -t - | tail -n 1 | grep -q '^{"level":"info","message":"Successfully deleted 1 invite token(s) with token ' ||
    fail "the revocation of the token in $1 failed"
}
# no_violation: no node's refresh said 0 over a copy too old or failing integrity_check.
no_violation() { [ ! -s "$work/violations" ] || fail "a refresh installed what it must not ($1): $(head -n 3 "$work/violations")"; }
# last_run NODE: the status and output of the node's newest finished run.
last_run() { tail -n 1 "$work/$1.runs" | cut -d' ' -f3-; }

# Revocation on the primary until every node refuses the token, with the shipped timers: six
# tokens reach both nodes, then are revoked one by one at random moments.
phase revocation
for i in 1 2 3 4 5 6; do
  q new --db "$db" -c "$params" -b "rev$i" -n 1 >"$work/rev$i.out"
done
accepted_everywhere 40 "$(hashes "$work/rev6.out")"
: >"$work/revocation"
for i in 1 2 3 4 5 6; do
  sleep "$((RANDOM % 6)).$((RANDOM % 10))"
  revoke "$work/rev$i.out"
  (start=$(now); refused_everywhere 40 "$(hashes "$work/rev$i.out")" && echo $((($(now) - start) / 1000)) >>"$work/revocation") &
  revokers+=($!)
done
wait "${revokers[@]}"
[ "$(wc -l <"$work/revocation")" -eq 6 ] || fail "not every revocation reached every node"
no_violation "healthy replicas"
median() { sort -n "$1" | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }
echo "revocation until both nodes refuse the token (ms), refresh every 15 s: median $(median "$work/revocation")," \
     "max $(sort -n "$work/revocation" | tail -n 1), of 6"
if grep -vq ' 0 $' "$work/watchdog.runs"; then
  fail "the watchdog acted on healthy replicas: $(grep -v ' 0 $' "$work/watchdog.runs" | head -n 2)"
fi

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
LITESTREAM=$litestream QUORVANE=$quorvane sh "$src/ops/refresh-replica.sh" -c "$nodeConfig" -g 65534 \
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

# A misspelt replica name is no replica: the refresh fails and says so.
phase misspelt
cp -p "$work/node1/tokens.db" "$work/typo-live.db"
cp -p "$work/typo-live.db" "$work/typo-before.db"
for names in "sfpt" "sfpt file"; do
  status=0
  # shellcheck disable=SC2086
  LITESTREAM=$litestream QUORVANE=$quorvane sh "$src/ops/refresh-replica.sh" -c "$nodeConfig" -g 65534 \
    "$db" "$work/typo-live.db" $names >"$work/typo.log" 2>&1 || status=$?
  [ "$status" -eq 1 ] && [ "$(cat "$work/typo.log")" = "refresh-replica: replica sfpt is not in $nodeConfig for $db (it has file sftp); $work/typo-live.db is unchanged" ] ||
    fail "a refresh from \"$names\": status $status, $(cat "$work/typo.log")"
  cmp -s "$work/typo-before.db" "$work/typo-live.db" || fail "a refresh from \"$names\" changed the live file"
done
echo "misspelt replica: $(cat "$work/typo.log")"

# Litestream stopped for longer than the maximum age: a refresh with -a 20 fails, and with -F
# empties a live file older than that.
phase stopped
cp -p "$work/node1/tokens.db" "$work/stopped-live.db"
cp -p "$work/stopped-live.db" "$work/stopped-before.db"
cp -p "$work/stopped-live.db" "$work/closed-live.db"
watched=$(($(wc -l <"$work/watchdog.runs") + 1))
stop_supervised
stopped=$(date +%s)
q new --db "$db" -c "$params" -b stopped -n 1 >"$work/stopped.out"
sleep 22
for flags in "" -F; do
  live=$work/stopped-live.db
  [ -n "$flags" ] && live=$work/closed-live.db
  status=0
  # shellcheck disable=SC2086
  LITESTREAM=$litestream QUORVANE=$quorvane sh "$src/ops/refresh-replica.sh" -c "$nodeConfig" -a 20 $flags \
    -g 65534 "$db" "$live" >"$work/stopped.log" 2>&1 || status=$?
  [ "$status" -eq 1 ] || fail "a refresh -a 20 $flags with Litestream stopped for 22 s: status $status, $(cat "$work/stopped.log")"
  grep -Eq "^refresh-replica: the youngest copy, from (file|sftp), is [0-9]+ s old, over the maximum of 20 s \\(file: at [^;]+; sftp: at [^;]+; live: [0-9]+ s\\); " "$work/stopped.log" ||
    fail "a refresh -a 20 $flags with Litestream stopped said: $(cat "$work/stopped.log")"
  echo "Litestream stopped: refresh -a 20 $flags: $(cat "$work/stopped.log")"
done
cmp -s "$work/stopped-before.db" "$work/stopped-live.db" || fail "a failed refresh changed the live file"
[ "$(q list --db "file:$work/closed-live.db?mode=ro" | wc -l)" -eq 1 ] || fail "the fail-closed copy holds tokens"
for _ in $(seq 60); do
  tail -n +"$watched" "$work/watchdog.runs" | grep -q ' 1 .*Litestream (litestream.service) is not running' && break
  sleep 1
done
tail -n +"$watched" "$work/watchdog.runs" | grep -q ' 1 .*Litestream (litestream.service) is not running' ||
  fail "the watchdog did not say that Litestream is not running: $(tail -n +"$watched" "$work/watchdog.runs")"
no_violation "Litestream stopped"
echo "Litestream stopped: the watchdog failed $(($(date +%s) - stopped)) s after the stop:" \
     "$(tail -n +"$watched" "$work/watchdog.runs" | grep ' 1 ' | head -n 1 | sed 's/.*replica-watchdog: //')"
start_supervised
accepted_everywhere 40 "$(hashes "$work/stopped.out")"
LITESTREAM=$litestream QUORVANE=$quorvane sh "$src/ops/refresh-replica.sh" -c "$nodeConfig" -a 20 -F \
  -g 65534 "$db" "$work/closed-live.db" >"$work/stopped.log" 2>&1 || fail "the fail-closed node did not recover: $(cat "$work/stopped.log")"
q list --db "file:$work/closed-live.db?mode=ro" | grep -qF "$(hashes "$work/stopped.out")" || fail "the fail-closed node's copy lacks the new token"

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
LITESTREAM=$litestream QUORVANE=$quorvane sh "$src/ops/refresh-replica.sh" -c "$nodeConfig" -g 65534 \
  "$db" "$work/seg-live.db" file >"$work/seg.log" 2>&1 || fail "a refresh from the file replica failed: $(cat "$work/seg.log")"
cp -p "$work/seg-live.db" "$work/seg-before.db"
status=0
LITESTREAM=$litestream QUORVANE=$quorvane sh "$src/ops/refresh-replica.sh" -c "$nodeConfig" -g 65534 \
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

touch "$work/stop.node1" "$work/stop.node2" "$work/stop.watchdog" "$work/stop.heartbeat"
failedBeats=$(grep -vc ' 0 $' "$work/heartbeat.runs") || true
echo "heartbeat: $(wc -l <"$work/heartbeat.runs") beats, $failedBeats failed ($(grep -v ' 0 $' "$work/heartbeat.runs" | head -n 1 | cut -d' ' -f4-))"
for node in node1 node2; do
  echo "$node: $(wc -l <"$work/$node.runs") refreshes, $(grep -c '^[0-9]* [0-9]* 1 ' "$work/$node.runs") exited 1"
done
stop_supervised
echo "replication: ok"
