#!/usr/bin/env bash
# shellcheck disable=SC2015,SC2016 # "A && B || fail" fails when either does not hold; sh -c takes its script in single quotes
# What every case of the replication suite shares, sourced by each *_test.sh with its
# arguments: <quorvane binary> <source folder> <build folder> [Litestream binary]. A case runs
# on loopback in a temporary folder of its own, in a PID, mount and network namespace of its
# own (so its sshd, Litestream, timers and ports meet no other case, nor another run of the
# suite on the same machine): quorvane writes one primary file; `litestream replicate`, started
# before the first write with the configuration of examples/litestream.yml, copies it to a
# file replica and to an SFTP replica on an sshd started here (key login only); the heartbeat
# of ops/ dates every copy; a node refreshes its copy with ops/refresh-replica.sh.
# Everything goes when the case ends, whatever the outcome (KEEP=1 leaves the folder for a
# look); it prints its figures, the peak disk use and its duration.
# Needs root (sshd, the introducer's group, setpriv, namespaces, a tmpfs), sshd, sqlite3,
# unshare, ip and systemd-analyze; a missing one skips the case (77), and fails it in CI
# (CI=true).
set -euo pipefail
quorvane=$(realpath "$1")
src=$(realpath "$2")
build=$(realpath "$3")
params=$src/examples/invite-code.yaml
# Where the operations scripts and the units are.
ops=$src/ops
unitsrc=$src/ops/systemd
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
command -v ip >/dev/null || skip "ip is not installed (Debian's iproute2)"
command -v systemd-analyze >/dev/null || skip "systemd-analyze is not installed (Debian's systemd)"
# The suite's first test fetches the pinned Litestream once (litestream_fetch.sh); a case run
# on its own fetches it here.
if [ -n "${4:-}" ] && [ -x "$4" ]; then
  litestream=$(realpath "$4")
else
  litestream=$("$src/scripts/litestream.sh" "$build/litestream") ||
    skip "the pinned Litestream could not be fetched (scripts/litestream.sh)"
fi
[ "$("$litestream" version)" = v0.3.13 ] || fail "$litestream is not Litestream v0.3.13"
# Whatever the case started (Litestream under its supervisor, the timers' loops, their
# restores, sshd, a store) ends with its PID namespace; the small file system of the full-disk
# case is mounted where only it sees it; its loopback is its own, so that no port it picks is
# taken by another case or another run of the suite.
if [ -z "${QUORVANE_REPLICATION_NS:-}" ]; then
  unshare --pid --fork --kill-child --mount-proc --mount --propagation private --net true 2>/dev/null ||
    skip "no PID, mount and network namespace can be made here (unshare)"
  QUORVANE_REPLICATION_NS=1 exec unshare --pid --fork --kill-child --mount-proc --mount \
    --propagation private --net bash "$0" "$@"
fi
ip link set lo up || fail "the loopback of the case's network namespace does not come up"
case_name=$(basename "$0" _test.sh)
work=$(mktemp -d "${TMPDIR:-/tmp}/quorvane-replication-$case_name.XXXXXX")
chmod 0711 "$work" # the introducer's user passes through to the node's folder
# On the way out every process the test started is killed (it is the first process of its
# PID namespace: every other one there is its own), the small file system is unmounted, then
# the folder goes.
cleanups=() # functions the case adds, run on the way out before the folder goes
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
  for hook in "${cleanups[@]}"; do "$hook" || true; done
  [ -f "$work/peak" ] && echo "peak disk use of the test folder: $(($(cat "$work/peak") / 1024)) MiB"
  if [ -n "${KEEP:-}" ]; then echo "kept $work"; else rm -rf "$work"; fi
  echo "$case_name: duration $((SECONDS - began)) s"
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
# start_sshd: sets port, sshd_pid and sshopts.
start_sshd() {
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
}

# --- Litestream with the shipped configuration --------------------------------------------------
# make_config: $config from examples/litestream.yml.
make_config() {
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
}

# --- the shipped units, checked and run as systemd would ----------------------------------------
# Each unit of ops/systemd/ with this folder's paths, checked by systemd-analyze verify. No systemd
# runs here: a service runs as its ExecStart= with only its Environment= (its PATH first, with
# the folder bin/ standing for /usr/local/bin and /usr/local/sbin), its UMask= and, for
# PrivateTmp=, TMPDIR in this folder; a timer is a loop that starts its service every
# OnUnitActiveSec=; litestream.service is started again RestartSec= after it ends
# (Restart=always), and bin/systemctl answers `show -P MainPID` for it. They run as root, not
# as the units' User=.
# unit NAME [DEST [LIVE]]: ops/systemd/NAME with this folder's paths, as units/DEST (default NAME);
# LIVE stands for the node's copy.
unit() {
  local dest=$work/units/${2:-$1}
  [ -f "$unitsrc/$1" ] || fail "$unitsrc/$1 is missing"
  sed -e "s|/usr/local/sbin:/usr/local/bin:|$work/bin:|" -e "s|PATH=/usr/local/bin:|PATH=$work/bin:|" \
      -e "s|/usr/local/sbin/|$work/bin/|g" -e "s|/usr/local/bin/litestream|$work/bin/litestream|g" \
      -e "s|/etc/litestream.yml|${4:-$config}|g" -e "s|/var/lib/quorvane/tokens.db|$db|g" \
      -e "s|/var/lib/introducer/tokens.db|${3:-$work/node1/tokens.db}|g" -e "s|-g introducer|-g 65534|" \
      -e "s|ReadWritePaths=.*|ReadWritePaths=$work|" "$unitsrc/$1" >"$dest"
  ! grep -E '^(ExecStart|Environment)=.*(/usr/local|/etc/|/var/)' "$dest" || fail "units/${2:-$1} keeps a path of the machine"
}
# make_units: the units of ops/systemd/ in units/ (node1 and node2 each with its own refresh), checked
# by systemd-analyze verify; bin/ holds the programs they name.
make_units() {
  mkdir "$work/bin" "$work/units" "$work/node1" "$work/node2"
  ln -s "$litestream" "$work/bin/litestream"
  ln -s "$quorvane" "$work/bin/quorvane"
  for script in refresh-replica.sh heartbeat.sh replica-watchdog.sh; do
    [ -x "$ops/$script" ] || fail "$ops/$script is not executable"
    ln -s "$ops/$script" "$work/bin/$script"
  done
  cat >"$work/bin/systemctl" <<EOF2
#!/bin/sh
[ "\$*" = "show -P MainPID litestream.service" ] || { echo "systemctl here answers show -P MainPID litestream.service only, not \$*" >&2; exit 1; }
cat "$work/litestream.pid" 2>/dev/null || echo 0
EOF2
  chmod 0755 "$work/bin/systemctl"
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
  [ "$(setting "$work/units/litestream.service" Restart)" = always ] || fail "litestream.service is not Restart=always"
  echo "units: systemd-analyze verify finds nothing in the $(find "$work/units" -name '*.service' -o -name '*.timer' | wc -l) units"
}
# setting UNIT KEY: the value of KEY= in the unit, which must be there once.
setting() {
  [ "$(grep -c "^$2=" "$1")" -eq 1 ] || fail "$1 has $(grep -c "^$2=" "$1") lines $2="
  sed -n "s/^$2=//p" "$1"
}
# run_unit UNIT: the service's command as systemd starts it, in a subshell that becomes it; the
# drop-ins in UNIT.d/ add the lines of their EnvironmentFile= (KEY=VALUE, # for a comment).
run_unit() {
  local env=() line argv dropin file
  while IFS= read -r line; do env+=("${line#Environment=}"); done < <(grep '^Environment=' "$1")
  for dropin in "$1".d/*.conf; do
    [ -f "$dropin" ] || continue
    while IFS= read -r file; do
      [ -r "$file" ] || fail "$dropin: cannot read $file"
      while IFS= read -r line; do
        case $line in '' | '#'*) ;; *=*) env+=("$line") ;; *) fail "$file: not KEY=VALUE: $line" ;; esac
      done <"$file"
    done < <(sed -n 's/^EnvironmentFile=//p' "$dropin")
  done
  read -r -a argv <<<"$(setting "$1" ExecStart)"
  umask "$(setting "$1" UMask)"
  exec env -i "${env[@]}" TMPDIR="$work/tmp" "${argv[@]}"
}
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

# start_litestream_checked: `litestream replicate` with $config, until it says that it
# replicates to each of its replicas.
start_litestream_checked() {
  local replicas
  replicas=$(grep -c '^ *- name: ' "$config")
  start_litestream
  for _ in $(seq 50); do
    [ "$(grep -c '"replicating to"' "$work/litestream.log")" -eq "$replicas" ] && break
    sleep 0.1
  done
  [ "$(grep -c '"replicating to"' "$work/litestream.log")" -eq "$replicas" ] ||
    fail "Litestream did not start: $(cat "$work/litestream.log")"
}
# start_heartbeat: from the first write on, the heartbeat beats as its timer would, to the end
# of the case.
start_heartbeat() { timer heartbeat "$work/units/quorvane-heartbeat.timer" nothing & }

# --- the node ----------------------------------------------------------------------------------
# The introducer's group and user: nogroup and nobody, so that its reads have no more rights
# than the group gives.
group=65534
as_introducer() { setpriv --reuid=65534 --regid="$group" --clear-groups "$@"; }
# refresh_script ARGS...: the node's refresh as an operator runs it, the programs named.
refresh_script() { LITESTREAM=$litestream QUORVANE=$quorvane sh "$ops/refresh-replica.sh" "$@"; }

# --- two nodes, the heartbeat, the watchdog: the shipped timers ----------------------------------
# node_sftp_config: $nodeConfig, the primary's with a key of the node's own that may only read
# the SFTP replica: `restrict,command="internal-sftp -R"`; a write with it is refused.
node_sftp_config() {
  ssh-keygen -q -t ed25519 -N '' -C replication-node -f "$work/ssh/node"
  echo "restrict,command=\"internal-sftp -R\" $(cat "$work/ssh/node.pub")" >>"$work/ssh/authorized_keys"
  sed "s|key-path: $work/ssh/client|key-path: $work/ssh/node|" "$config" >"$nodeConfig"
  grep -q "key-path: $work/ssh/node$" "$nodeConfig" || fail "the node's configuration keeps the primary's key"
  echo "put $nodeConfig $work/replica-sftp/planted" >"$work/put.batch"
  sftp "${sshopts[@]}" -i "$work/ssh/node" -P "$port" -b "$work/put.batch" root@127.0.0.1 >"$work/put.log" 2>&1 &&
    fail "the node's key wrote to the SFTP replica"
  [ ! -e "$work/replica-sftp/planted" ] || fail "the node's key planted a file in the SFTP replica"
  grep -q 'Permission denied' "$work/put.log" || fail "a write with the node's key: $(cat "$work/put.log")"
}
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
# start_nodes: the watchdog and two nodes' refreshes on their timers, beside Litestream under
# its supervisor (start_supervised) and the heartbeat.
start_nodes() {
  : >"$work/violations"
  chgrp 65534 "$work/node1" "$work/node2"
  chmod 0750 "$work/node1" "$work/node2"
  (name=node1 && timer node1 "$work/units/quorvane-refresh.timer" checked) &
  (name=node2 && timer node2 "$work/units/node2/quorvane-refresh.timer" checked 7) &
  timer watchdog "$work/units/quorvane-watchdog.timer" nothing 3 &
  # Both nodes hold a copy, and the watchdog ran once, before the case begins.
  q new --db "$db" -c "$params" -b nodes -n 1 >"$work/nodes.out"
  accepted_everywhere 40 "$(hashes "$work/nodes.out")"
  for _ in $(seq 100); do
    [ -s "$work/watchdog.runs" ] && return 0
    sleep 0.1
  done
  fail "the watchdog did not run: $(cat "$work/watchdog.out" 2>/dev/null)"
}
# first_beat: a first write and beat, then the heartbeat on its timer, once both replicas hold
# them.
first_beat() {
  q new --db "$db" -c "$params" -b first -n 2 >/dev/null
  (run_unit "$work/units/quorvane-heartbeat.service") || fail "the first beat failed"
  start_heartbeat
  caught_up file 10
  caught_up sftp 10
}
# start_replicas: sshd, the configuration and the units, Litestream (checked), the first beat.
start_replicas() {
  start_sshd
  make_config
  make_units
  start_litestream_checked
  first_beat
}
# start_timers: the set-up of the cases on the shipped timers: sshd, the configuration and the
# units, Litestream under its supervisor, the first beat, then the watchdog and two nodes on
# their timers (start_nodes).
start_timers() {
  start_sshd
  make_config
  make_units
  node_sftp_config
  start_supervised
  first_beat
  start_nodes
}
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
median() { sort -n "$1" | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }
# nodes_summary: the timers stopped; the heartbeat's and each node's runs counted.
nodes_summary() {
  touch "$work/stop.node1" "$work/stop.node2" "$work/stop.watchdog" "$work/stop.heartbeat"
  failedBeats=$(grep -vc ' 0 $' "$work/heartbeat.runs") || true
  echo "heartbeat: $(wc -l <"$work/heartbeat.runs") beats, $failedBeats failed ($(grep -v ' 0 $' "$work/heartbeat.runs" | head -n 1 | cut -d' ' -f4-))"
  for node in node1 node2; do
    echo "$node: $(wc -l <"$work/$node.runs") refreshes, $(grep -c '^[0-9]* [0-9]* 1 ' "$work/$node.runs") exited 1"
  done
}

# emptied REPLICA EMPTY: the replica emptied behind Litestream's back by the command EMPTY (its
# folder or bucket left, empty), with no write in between: Litestream 0.3.13 reports nothing
# (but at validation), and the segments it ships next land where no snapshot is, so that no
# restore works; a restart of Litestream does not change that (emptied_restarted). The
# watchdog (its unit's command, run once) must see it at once and fail, without a restart that
# cannot help, with the mend in its line: a new generation, Litestream stopped, its folder
# beside the primary removed, Litestream started. Done as it says, the replica restores what
# the primary lists and the watchdog passes. Litestream under its supervisor, the heartbeat on
# its timer.
emptied() {
  local replica=$1 empty=$2 mark status meta pid
  meta=$(dirname "$db")/.$(basename "$db")-litestream
  touch "$work/pause.heartbeat"
  sleep 1.5 # a beat in flight ends, and Litestream ships it
  caught_up "$replica" 10
  mark=$(($(wc -l <"$work/litestream.log") + 1))
  "$empty"
  sleep 2
  q new --db "$db" -c "$params" -b emptied -n 1 >/dev/null
  sleep 3
  restore "$replica" "$work/emptied.db" && fail "a restore from the emptied $replica replica worked"
  tail -n 1 "$work/restore.log" | grep -q 'no snapshots available' ||
    fail "a restore from the emptied $replica replica: $(tail -n 1 "$work/restore.log")"
  # Only its validation (hourly as shipped, every 5 s in some cases here) says so.
  ! tail -n +"$mark" "$work/litestream.log" | grep 'level=ERROR' | grep -vq 'msg="validation error"' ||
    fail "Litestream reported the emptied $replica replica: $(tail -n +"$mark" "$work/litestream.log" | grep 'level=ERROR' | head -n 2)"
  echo "$replica emptied: Litestream reports nothing but at validation ($(tail -n +"$mark" "$work/litestream.log" |
    grep -c 'msg="validation error"') validation errors); a restore: $(tail -n 1 "$work/restore.log")"
  rm "$work/pause.heartbeat"
  (run_unit "$work/units/quorvane-heartbeat.service") || fail "a beat failed"
  pid=$(cat "$work/litestream.pid")
  status=0
  (run_unit "$work/units/quorvane-watchdog.service") >"$work/emptied.watchdog" 2>&1 || status=$?
  [ "$status" -eq 1 ] &&
    grep -Eq "^replica-watchdog: error: $replica: generation [0-9a-f]{16} holds no snapshot, so no restore works; a new generation mends it: stop Litestream, remove $meta, start Litestream\$"       "$work/emptied.watchdog" ||
    fail "the watchdog on the emptied $replica replica: status $status, $(cat "$work/emptied.watchdog")"
  [ "$(cat "$work/litestream.pid")" = "$pid" ] || fail "the watchdog restarted Litestream over the emptied $replica replica"
  echo "$replica emptied: the watchdog: $(cat "$work/emptied.watchdog")"
  stop_supervised
  rm -rf "$meta"
  start_supervised
  caught_up "$replica" 20
  (run_unit "$work/units/quorvane-heartbeat.service") || fail "a beat failed"
  sleep 2
  status=0
  (run_unit "$work/units/quorvane-watchdog.service") >"$work/emptied.watchdog" 2>&1 || status=$?
  [ "$status" -eq 0 ] || fail "the watchdog after the mend of the $replica replica: status $status, $(cat "$work/emptied.watchdog")"
  echo "$replica emptied: mended by a new generation as the watchdog says"
}
# emptied_restarted REPLICA EMPTY: the same emptying, then Litestream restarted and a write; prints
# what a restore from the replica gives then.
emptied_restarted() {
  local replica=$1 empty=$2
  touch "$work/pause.heartbeat"
  sleep 1.5
  caught_up "$replica" 10
  "$empty"
  sleep 2
  stop_supervised
  start_supervised
  q new --db "$db" -c "$params" -b restarted -n 1 >/dev/null
  sleep 3
  if restore "$replica" "$work/emptied.db"; then
    restarted="a restore works"
  else
    restarted="a restore fails: $(tail -n 1 "$work/restore.log" | sed 's/.* error=//')"
  fi
  rm "$work/pause.heartbeat"
  echo "$replica emptied, then Litestream restarted: $restarted"
}
