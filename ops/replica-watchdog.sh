#!/bin/sh
# The primary's watchdog over Litestream: run it from a timer (quorvane-watchdog.timer, every
# 10 s) as the user that runs Litestream. It restores each replica into a scratch folder and
# reads the heartbeat the copy holds (PRAGMA user_version, which heartbeat.sh sets every 10 s on
# the primary). A replica whose restore fails, or whose heartbeat is more than SECONDS behind
# the primary's, is stuck: Litestream 0.3.13 neither reconnects a dropped SFTP session nor
# resumes after a full disk on its own, and logs neither. The watchdog then stops Litestream
# (SIGTERM, and SIGKILL when it has not ended 10 s later), lets its supervisor start it again
# (systemd's Restart=always), and waits up to SECONDS for each stuck replica to hold the
# primary's heartbeat again. A replica that does not come back is an error: one line at error
# level (syslog priority 3 under systemd) and exit status 1; the next run tries again.
#
# Usage: replica-watchdog.sh [-c CONFIG] [-b SECONDS] [-u UNIT] DB [REPLICA...]
#   CONFIG   Litestream's configuration (default /etc/litestream.yml)
#   SECONDS  how far a replica's heartbeat may be behind the primary's (default 25: two beats
#            and the time Litestream takes to ship one)
#   UNIT     Litestream's systemd unit (default litestream.service), whose MainPID is stopped
#   DB       the primary's path as CONFIG names it
#   REPLICA  the names of replicas in CONFIG (default: every replica CONFIG gives for DB)
# The environment may name the programs: LITESTREAM (default litestream), SQLITE3 (default
# sqlite3) and SYSTEMCTL (default systemctl). A restore that takes over 30 s counts as failed.
# It prints nothing while every replica keeps up.
# Exit status: 0 when every replica keeps up or came back after a restart; 1 when the
# primary's heartbeat is older than SECONDS (the heartbeat timer does not run), when Litestream
# is not running, or when a replica did not come back; 2 for a wrong command line.
set -eu
litestream=${LITESTREAM:-litestream}
sqlite=${SQLITE3:-sqlite3}
systemctl=${SYSTEMCTL:-systemctl}
usage() {
  echo "usage: replica-watchdog.sh [-c CONFIG] [-b SECONDS] [-u UNIT] DB [REPLICA...]" >&2
  exit 2
}
config=/etc/litestream.yml
bound=25
unit=litestream.service
while getopts b:c:u: opt; do
  case $opt in
    b) bound=$OPTARG ;;
    c) config=$OPTARG ;;
    u) unit=$OPTARG ;;
    *) usage ;;
  esac
done
shift $((OPTIND - 1))
case $bound in '' | *[!0-9]*) usage ;; esac
[ $# -ge 1 ] || usage
db=$1
shift
# say LEVEL TEXT: one line on standard error; under systemd with the priority journald reads.
say() {
  prefix=
  if [ -n "${JOURNAL_STREAM:-}" ]; then
    case $1 in error) prefix='<3>' ;; warning) prefix='<4>' ;; *) prefix='<6>' ;; esac
  fi
  echo "${prefix}replica-watchdog: $1: $2" >&2
}
error() { say error "$1"; exit 1; }

# replicas: the names of DB's replicas in CONFIG, one a line (a replica without a name is
# called by its type, as Litestream does). It reads the block layout of litestream.yml.
replicas() {
  awk -v want="$db" '
    function value(s) { sub(/^[^:]*:[ \t]*/, "", s); sub(/[ \t]+#.*$/, "", s); sub(/[ \t]+$/, "", s)
                        if (s ~ /^".*"$/ || s ~ /^\x27.*\x27$/) s = substr(s, 2, length(s) - 2); return s }
    function endReplica() { if (rep) { names[++n] = (repName != "" ? repName : repType) }; rep = 0; repName = repType = "" }
    function endDb() { endReplica(); if (dbPath == want) for (i = 1; i <= n; i++) print names[i]
                       n = 0; dbPath = ""; inReplicas = 0 }
    /^[ \t]*(#.*)?$/ { next }
    {
      line = $0; match(line, /^ */); indent = RLENGTH; line = substr(line, indent + 1)
      dash = 0
      if (line ~ /^-[ \t]/) { dash = 1; rest = substr(line, 2); match(rest, /^[ \t]*/); keyIndent = indent + 1 + RLENGTH; line = substr(rest, RLENGTH + 1) }
      else keyIndent = indent
      key = line; sub(/:.*/, "", key)
      if (indent == 0 && !dash) { endDb(); inDbs = (key == "dbs"); dbIndent = -1; next }
      if (!inDbs) next
      if (dash && (dbIndent < 0 || indent == dbIndent)) { endDb(); dbIndent = indent; dbKeys = keyIndent; inDb = 1 }
      else if (!dash && keyIndent == dbKeys) { endReplica(); inReplicas = 0 }
      if (keyIndent == dbKeys) {
        if (key == "path") dbPath = value(line)
        if (key == "replicas") { inReplicas = 1; repIndent = -1 }
        next
      }
      if (!inReplicas) next
      if (dash && (repIndent < 0 || indent == repIndent)) { endReplica(); repIndent = indent; rep = 1 }
      if (rep && (key == "name")) repName = value(line)
      if (rep && (key == "type")) repType = value(line)
    }
    END { endDb() }' "$config"
}
[ -r "$config" ] || error "cannot read $config"
known=$(replicas)
[ -n "$known" ] || error "$config names no replica of $db"
if [ $# -eq 0 ]; then
  # shellcheck disable=SC2086 # the names hold no blanks
  set -- $known
fi
for replica in "$@"; do
  printf '%s\n' "$known" | grep -qxF -- "$replica" ||
    error "replica $replica is not in $config for $db (it has $(echo $known))"
done

work=$(mktemp -d "${TMPDIR:-/tmp}/replica-watchdog.XXXXXX")
trap 'rm -rf -- "$work"' EXIT
trap 'exit 1' HUP INT TERM

# primary: the primary's heartbeat.
primary() { "$sqlite" -readonly -cmd '.timeout 5000' "$db" 'PRAGMA user_version'; }
# replicaBeat REPLICA: the heartbeat a fresh restore of REPLICA holds; empty when it fails.
replicaBeat() {
  rm -rf -- "${work:?}/$1"
  mkdir -- "$work/$1"
  if timeout -k 5 30 "$litestream" restore -config "$config" -replica "$1" -o "$work/$1/tokens.db" "$db" \
       >"$work/$1/log" 2>&1; then
    (cd "$work/$1" && "$sqlite" -readonly tokens.db 'PRAGMA user_version' 2>/dev/null) || true
  fi
}
# lagging REPLICA...: for each one that fails to restore or whose heartbeat is more than
# $allowed seconds behind $want, a line "NAME: what it showed".
lagging() {
  for replica in "$@"; do
    got=$(replicaBeat "$replica")
    if [ -z "$got" ]; then
      echo "$replica: restore failed ($(grep -v '^[[:space:]]*$' "$work/$replica/log" | tail -n 1 | cut -c1-200))"
    elif [ $((want - got)) -gt "$allowed" ]; then
      echo "$replica: $((want - got)) s behind the primary"
    fi
  done
}
# summary LINES: the lines of lagging on one line.
summary() { printf '%s\n' "$1" | paste -sd ';' - | sed 's/;/; /g'; }

want=$(primary) || error "cannot read the heartbeat of $db"
[ -n "$want" ] || error "cannot read the heartbeat of $db"
now=$(date +%s)
[ $((now - want)) -le "$bound" ] ||
  error "the heartbeat of $db is $((now - want)) s old, over $bound s: is quorvane-heartbeat.timer running?"
allowed=$bound
stuck=$(lagging "$@")
[ -n "$stuck" ] || exit 0

# Stuck: Litestream is stopped and its supervisor starts it again.
names=$(printf '%s\n' "$stuck" | sed 's/:.*//')
pid=$("$systemctl" show -P MainPID "$unit") || error "$(summary "$stuck"); cannot ask systemd for $unit"
[ "${pid:-0}" -gt 0 ] || error "$(summary "$stuck"); Litestream ($unit) is not running"
say warning "$(summary "$stuck"); stopping Litestream (pid $pid)"
began=$(date +%s)
kill -TERM "$pid" 2>/dev/null || true
tries=0
while kill -0 "$pid" 2>/dev/null && [ "$tries" -lt 100 ]; do sleep 0.1; tries=$((tries + 1)); done
if kill -0 "$pid" 2>/dev/null; then
  say warning "Litestream (pid $pid) did not end 10 s after SIGTERM; sending SIGKILL"
  kill -KILL "$pid" 2>/dev/null || true
fi
tries=0
while :; do
  next=$("$systemctl" show -P MainPID "$unit" 2>/dev/null) || next=0
  [ "${next:-0}" -gt 0 ] && [ "$next" != "$pid" ] && break
  [ "$tries" -lt 150 ] || error "Litestream ($unit) was not started again within 15 s of its stop"
  sleep 0.1
  tries=$((tries + 1))
done
# Each stuck replica must hold at least the beat the primary had when it was found stuck.
# shellcheck disable=SC2086 # the names hold no blanks
set -- $names
allowed=0
while :; do
  stuck=$(lagging "$@")
  if [ -z "$stuck" ]; then
    say info "$(echo $names | sed 's/ /, /g') back $(($(date +%s) - began)) s after the stop of Litestream (pid $pid, now $next)"
    exit 0
  fi
  [ $(($(date +%s) - began)) -le "$bound" ] ||
    error "$(summary "$stuck") $(($(date +%s) - began)) s after Litestream was restarted (pid $pid, now $next); see its log"
  sleep 1
done
