#!/usr/bin/env bash
# The shipped units' commands run as systemd would run them, without systemd: each in a mount
# namespace of its own (unshare) where every file system is read-only but for its
# ReadWritePaths= (ProtectSystem=strict), with a private /tmp and /var/tmp for PrivateTmp=,
# under its User=, Group= and SupplementaryGroups=, its CapabilityBoundingSet= (and no
# inheritable capability, so root keeps only those) and NoNewPrivileges= (setpriv), its UMask=
# and only its Environment=. The users are numbers: 4711 stands for quorvane (the primary's
# user and group), 4712 for the introducer's group, 4713 for the introducer. With the pinned
# Litestream: the primary's Litestream, heartbeat and watchdog; a node's refresh from the file
# replica; the README's recovery of the primary, after which the replica's new files are
# readable by the group again and nothing is left beside the token file.
# Needs root, unshare, setpriv and the pinned Litestream; skips (77) without them, except in CI.
# Usage: units_test.sh <quorvane binary> <source tree> <build folder>
set -euo pipefail
quorvane=$(realpath "$1")
src=$(realpath "$2")
build=$(realpath "$3")
skip() {
  [ "${CI:-}" != true ] || { echo "FAIL: $* (CI=true: nothing is skipped)" >&2; exit 1; }
  echo "SKIP: $*" >&2
  exit 77
}
fail() { echo "FAIL: $*" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || skip "running the units' commands under their users needs root"
for tool in unshare setpriv sqlite3 mount; do command -v "$tool" >/dev/null || skip "$tool is not installed"; done
litestream=$("$src/scripts/litestream.sh" "$build/litestream" 2>/dev/null) || skip "the pinned Litestream could not be fetched"
unshare -m true 2>/dev/null || skip "no mount namespace can be made here"
# Not under /tmp: the units' private /tmp would hide it.
mkdir -p "$build/ops-units"
w=$(mktemp -d "$build/ops-units/run.XXXXXX")
chmod 0755 "$w"
pids=()
cleanup() {
  local pid
  # 0 (none running) would name the whole process group.
  for pid in "${pids[@]}" "$(cat "$w/litestream.pid" 2>/dev/null || echo 0)"; do
    if [ "${pid:-0}" -gt 0 ]; then kill -KILL "$pid" 2>/dev/null || true; fi
  done
  rm -rf -- "$w"
}
trap cleanup EXIT

primary=$w/var/lib/quorvane
backups=$w/var/backups/quorvane
node=$w/var/lib/introducer
mkdir -p "$primary" "$backups" "$node" "$w/etc" "$w/bin" "$w/units"
chown 4711:4711 "$primary" "$backups"
chmod 0750 "$primary" "$backups"
chown 0:4712 "$node"
chmod 0750 "$node"
db=$primary/tokens.db
for f in refresh-replica.sh heartbeat.sh replica-watchdog.sh litestream-replicas.sh; do ln -s "$src/ops/$f" "$w/bin/$f"; done
ln -s "$litestream" "$w/bin/litestream"
ln -s "$quorvane" "$w/bin/quorvane"
# systemctl show -P MainPID litestream.service: the Litestream this test runs.
printf '#!/bin/sh\ncat %s/litestream.pid 2>/dev/null || echo 0\n' "$w" >"$w/bin/systemctl"
chmod 0755 "$w/bin/systemctl"
# The shipped configuration with this folder's paths: the primary's with its file replica only
# (no SFTP host here), and a node's copy of it.
sed -e "s|/var/lib/quorvane|$primary|" -e "s|/var/backups/quorvane|$backups|" -e '/- name: sftp/,$d' \
  "$src/examples/litestream.yml" >"$w/etc/litestream.yml"
cp "$w/etc/litestream.yml" "$w/etc/node.yml"

# unit NAME: ops/systemd/NAME with this folder's paths and the users' numbers, in units/.
unit() {
  sed -e "s|/usr/local/sbin/|$w/bin/|g" -e "s|/usr/local/bin/|$w/bin/|g" \
      -e "s|PATH=/usr/local/sbin:/usr/local/bin:|PATH=$w/bin:|" -e "s|PATH=/usr/local/bin:|PATH=$w/bin:|" \
      -e "s|/etc/litestream.yml|$w/etc/litestream.yml|g" -e "s|/var/lib/quorvane|$primary|g" \
      -e "s|/var/backups/quorvane|$backups|g" -e "s|/var/lib/introducer|$node|g" \
      -e "s|-g introducer|-g 4712|" -e 's|^User=quorvane$|User=4711|' -e 's|^Group=quorvane$|Group=4711|' \
      -e 's|^SupplementaryGroups=quorvane$|SupplementaryGroups=4711|' "$src/ops/systemd/$1" >"$w/units/$1"
  ! grep -E '^(ExecStart|Environment|ReadWritePaths)=(.*[ =:])?(/usr/local|/etc/|/var/)' "$w/units/$1" ||
    fail "units/$1 keeps a path of the machine"
}
# setting UNIT KEY: the value of KEY= in the unit (empty when absent).
setting() { sed -n "s/^$2=//p" "$w/units/$1" | tail -n 1; }

# run UNIT: the unit's ExecStart as systemd would start it; its output and status are this
# function's.
run() {
  local u=$1 user group supp umask caps rw private env=() line argv cmd
  user=$(setting "$u" User) group=$(setting "$u" Group) supp=$(setting "$u" SupplementaryGroups)
  umask=$(setting "$u" UMask) caps=$(setting "$u" CapabilityBoundingSet) rw=$(setting "$u" ReadWritePaths)
  private=$(setting "$u" PrivateTmp)
  [ "$(setting "$u" ProtectSystem)" = strict ] || fail "$u is not ProtectSystem=strict"
  while IFS= read -r line; do env+=("${line#Environment=}"); done < <(grep '^Environment=' "$w/units/$u")
  # systemd gives a unit with User= that user's home and names (quorvane's home is its folder).
  [ -z "$user" ] || env+=(HOME="$primary" USER=quorvane LOGNAME=quorvane)
  read -r -a argv <<<"$(setting "$u" ExecStart)"
  cmd=(setpriv --inh-caps=-all)
  [ -z "$user" ] || cmd+=(--reuid="$user")
  [ -z "$group" ] || cmd+=(--regid="$group")
  if [ -n "$supp" ]; then cmd+=(--groups="$(echo "$supp" | tr ' ' ',')"); else cmd+=(--clear-groups); fi
  if [ -n "$caps" ]; then
    cmd+=(--bounding-set="-all$(for c in $caps; do printf ',+%s' "$(echo "${c#CAP_}" | tr '[:upper:]' '[:lower:]')"; done)")
  fi
  [ "$(setting "$u" NoNewPrivileges)" != yes ] || cmd+=(--no-new-privs)
  # shellcheck disable=SC2016 # expanded by the namespace's shell
  unshare -m --propagation private sh -c '
    rw=$1 private=$2
    shift 2
    for p in $rw; do mount --bind "$p" "$p"; done
    for m in $(awk "{ print \$5 }" /proc/self/mountinfo | sort -u); do
      case $m in /proc* | /sys* | /dev*) continue ;; esac
      mount -o remount,bind,ro "$m" 2>/dev/null || true
    done
    for p in $rw; do mount -o remount,bind,rw "$p"; done
    if [ "$private" = yes ]; then mount -t tmpfs -o mode=1777 tmpfs /tmp && mount -t tmpfs -o mode=1777 tmpfs /var/tmp; fi
    exec "$@"' sh "$rw" "$private" \
    "${cmd[@]}" env -i "${env[@]}" sh -c 'umask "$0" && exec "$@"' "${umask:-0022}" "${argv[@]}"
}
as_quorvane() { setpriv --reuid=4711 --regid=4711 --clear-groups "$@"; }
replicaFiles() { find "$backups" -type f -name '*.lz4' "$@"; }

for u in litestream.service quorvane-heartbeat.service quorvane-watchdog.service quorvane-refresh.service; do unit "$u"; done

# The sandbox holds: the file system is read-only to a unit but for its ReadWritePaths=.
out=$(run quorvane-heartbeat.service 2>&1) && fail "the heartbeat ran without a token file: $out"
[ "$out" = "heartbeat: $db does not exist" ] || fail "the heartbeat without a token file said: $out"

# The primary's store, made by its user with the README's umask.
# shellcheck disable=SC2016 # the arguments of sh -c
as_quorvane sh -c 'umask 027 && exec "$0" new --db "$1?_journal=WAL&_sync=FULL" -c "$2" -b eu -n 3' \
  "$quorvane" "$db" "$src/examples/invite-code.yaml" >/dev/null
[ "$(stat -c '%a %u:%g' "$db")" = "640 4711:4711" ] || fail "the store is $(stat -c '%a %u:%g' "$db")"

# The unit's main process is Litestream itself (unshare, sh, setpriv and env exec into it),
# below the shell that runs the function in the background: found by its command line, which
# names this folder's configuration.
start_litestream() {
  run litestream.service >>"$w/litestream.log" 2>&1 &
  pids+=($!)
  local p
  for _ in $(seq 100); do
    for p in /proc/[0-9]*; do
      if tr '\0' ' ' 2>/dev/null <"$p/cmdline" | grep -qx "$w/bin/litestream replicate -config $w/etc/litestream.yml "; then
        echo "${p#/proc/}" >"$w/litestream.pid"
        return 0
      fi
    done
    sleep 0.1
  done
  fail "Litestream did not start: $(tail -n 3 "$w/litestream.log")"
}
stop_litestream() {
  local pid
  pid=$(cat "$w/litestream.pid")
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  ! kill -0 "$pid" 2>/dev/null || fail "Litestream (pid $pid) did not end 10 s after SIGTERM"
  echo 0 >"$w/litestream.pid"
}
start_litestream
run quorvane-heartbeat.service || fail "the heartbeat as its unit runs it failed"
beat=$(sqlite3 -readonly "$db" 'PRAGMA user_version')
# shipped: the file replica holds a segment; a restore of it holds the beat.
shipped() {
  for _ in $(seq 100); do
    rm -rf "$w/check"
    mkdir "$w/check"
    "$litestream" restore -config "$w/etc/litestream.yml" -o "$w/check/tokens.db" "$db" >/dev/null 2>&1 &&
      [ "$(sqlite3 -readonly "$w/check/tokens.db" 'PRAGMA user_version')" = "$1" ] && return 0
    sleep 0.2
  done
  fail "the file replica does not hold the beat $1: $(tail -n 3 "$w/litestream.log")"
}
shipped "$beat"
[ -n "$(replicaFiles)" ] || fail "Litestream wrote no replica file"
bad=$(replicaFiles ! -perm 0640)
[ -z "$bad" ] || fail "replica files not 0640: $bad"

# The watchdog: its state beside the token file, its scratch in its private /tmp.
out=$(run quorvane-watchdog.service 2>&1) || fail "the watchdog as its unit runs it failed: $out"
[ -z "$out" ] || fail "the watchdog over a healthy replica said: $out"
[ "$(stat -c '%u %a' "$primary/.tokens.db.watchdog")" = "4711 600" ] ||
  fail "the watchdog's state: $(stat -c '%u %a' "$primary/.tokens.db.watchdog" 2>&1)"

# A node's refresh from the file replica, as root bounded to the unit's capabilities.
sed -i "s|$w/etc/litestream.yml|$w/etc/node.yml|" "$w/units/quorvane-refresh.service"
out=$(run quorvane-refresh.service 2>&1) || fail "the refresh as its unit runs it failed: $out"
grep -q "^refresh-replica: $node/tokens.db restored from file, " <<<"$out" || fail "the refresh said: $out"
[ "$(stat -c '%a %u:%g' "$node/tokens.db")" = "640 0:4712" ] || fail "the node's copy is $(stat -c '%a %u:%g' "$node/tokens.db")"
setpriv --reuid=4713 --regid=4712 --clear-groups "$quorvane" list --db "file:$node/tokens.db?mode=ro" >"$w/node.list" ||
  fail "the introducer cannot read the node's copy"
[ "$(wc -l <"$w/node.list")" -eq 4 ] || fail "the node's copy lists $(cat "$w/node.list")"

# The README's recovery of the primary, its commands as written there with setpriv for sudo.
stop_litestream
rm -rf "$db" "$db-wal" "$db-shm" "$primary/.tokens.db-litestream"
# shellcheck disable=SC2016 # the arguments of sh -c
as_quorvane sh -c 'umask 027 && mkdir "$1/restore" && exec "$0" restore -config "$2" -o "$1/restore/tokens.db" "$3"' \
  "$litestream" "$primary" "$w/etc/litestream.yml" "$db" >/dev/null 2>&1 || fail "the restore of the primary failed"
[ "$(as_quorvane sqlite3 -readonly "$primary/restore/tokens.db" 'PRAGMA integrity_check')" = ok ] ||
  fail "the restored primary fails integrity_check"
# shellcheck disable=SC2016 # the arguments of sh -c
as_quorvane sh -c 'chmod 0640 "$0/restore/tokens.db" && mv "$0/restore/tokens.db" "$0/tokens.db" && rm -rf "$0/restore"' "$primary"
[ "$(stat -c '%a %u:%g' "$db")" = "640 4711:4711" ] || fail "the recovered store is $(stat -c '%a %u:%g' "$db")"
left=$(cd "$primary" && find . -mindepth 1 -maxdepth 1 ! -name tokens.db ! -name .tokens.db.watchdog | sort | paste -sd ' ' -)
[ -z "$left" ] || fail "the recovery left $left beside the token file"
touch "$w/recovered"
start_litestream
run quorvane-heartbeat.service || fail "the heartbeat on the recovered primary failed"
shipped "$(sqlite3 -readonly "$db" 'PRAGMA user_version')"
bad=$(replicaFiles -newer "$w/recovered" ! -perm 0640)
[ -z "$bad" ] || fail "after the recovery Litestream wrote replica files that are not 0640: $bad"
[ -n "$(replicaFiles -newer "$w/recovered")" ] || fail "no replica file was written after the recovery"
out=$(run quorvane-refresh.service 2>&1) || fail "the refresh after the recovery failed: $out"
stop_litestream
echo "units_test: passed"
