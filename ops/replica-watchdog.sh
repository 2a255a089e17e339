#!/bin/sh
# The primary's watchdog over Litestream: run it from a timer (quorvane-watchdog.timer, every
# 10 s) as the user that runs Litestream. It restores nothing: it asks each replica for its
# position (`litestream wal` and `litestream snapshots` list the newest segment and the
# snapshots, an upload under way among them) and keeps, in STATE, when each replica last moved.
# The heartbeat (PRAGMA user_version, which heartbeat.sh sets every 10 s on the primary) is a
# write Litestream ships within a second or two, so a replica that keeps up moves with every
# beat. One that has not moved for more than SECONDS while the primary wrote after its last
# move is stuck: Litestream 0.3.13 neither reconnects a dropped SFTP session nor resumes after
# a full disk on its own, and logs neither. A replica that moves, however far behind, is
# catching up and is left alone. A replica whose newest generation has segments and no
# snapshot (emptied behind Litestream's back) cannot be restored, and no restart mends it: the
# watchdog fails at once with the mend, a new generation, in its line. For a stuck replica the watchdog stops Litestream (SIGTERM,
# and SIGKILL when it has not ended 10 s later), lets its supervisor start it again (systemd's
# Restart=always), and waits up to SECONDS for each stuck replica to move again. A replica that
# does not come back is an error: one line at error level (syslog priority 3 under systemd)
# and exit status 1; the next run tries again.
#
# Usage: replica-watchdog.sh [-c CONFIG] [-b SECONDS] [-u UNIT] [-s STATE] DB [REPLICA...]
#   CONFIG   Litestream's configuration (default /etc/litestream.yml)
#   SECONDS  how long a replica may stay still while the primary writes (default 25: two
#            beats and the time Litestream takes to ship one)
#   UNIT     Litestream's systemd unit (default litestream.service), whose MainPID is stopped
#   STATE    where it keeps each replica's last move (default .DB.watchdog beside DB)
#   DB       the primary's path as CONFIG names it
#   REPLICA  the names of replicas in CONFIG (default: every replica CONFIG gives for DB, as
#            `litestream databases` reads them)
# The environment may name the programs: LITESTREAM (default litestream), SQLITE3 (default
# sqlite3) and SYSTEMCTL (default systemctl). A listing that takes over 30 s fails.
# It prints nothing while every replica keeps up.
# Exit status: 0 when every replica keeps up or came back after a restart; 1 when the
# primary's heartbeat is older than SECONDS (the heartbeat timer does not run) or in the
# future, when Litestream is not running, when a replica did not come back, or when CONFIG or
# a REPLICA is wrong; 2 for a wrong command line.
set -eu
litestream=${LITESTREAM:-litestream}
sqlite=${SQLITE3:-sqlite3}
systemctl=${SYSTEMCTL:-systemctl}
here=$(dirname -- "$(realpath -- "$0")")
# shellcheck source-path=SCRIPTDIR source=litestream-replicas.sh
. "$here/litestream-replicas.sh"
usage() {
  echo "usage: replica-watchdog.sh [-c CONFIG] [-b SECONDS] [-u UNIT] [-s STATE] DB [REPLICA...]" >&2
  exit 2
}
config=/etc/litestream.yml
bound=25
unit=litestream.service
state=
while getopts b:c:s:u: opt; do
  case $opt in
    b) bound=$OPTARG ;;
    c) config=$OPTARG ;;
    s) state=$OPTARG ;;
    u) unit=$OPTARG ;;
    *) usage ;;
  esac
done
shift $((OPTIND - 1))
case $bound in '' | *[!0-9]*) usage ;; esac
[ $# -ge 1 ] || usage
db=$1
shift
[ -n "$state" ] || state=$(dirname -- "$db")/.$(basename -- "$db").watchdog
# say LEVEL TEXT: one line on standard error; under systemd with the priority journald reads.
say() {
  prefix=
  if [ -n "${JOURNAL_STREAM:-}" ]; then
    case $1 in error) prefix='<3>' ;; warning) prefix='<4>' ;; *) prefix='<6>' ;; esac
  fi
  echo "${prefix}replica-watchdog: $1: $2" >&2
}
error() { say error "$1"; exit 1; }

[ -r "$config" ] || error "cannot read $config"
work=$(mktemp -d "${TMPDIR:-/tmp}/replica-watchdog.XXXXXX")
trap 'rm -rf -- "$work"' EXIT
trap 'exit 1' HUP INT TERM
chosen=$(chosenReplicas "$config" "$db" "$@") || error "$(replicaCause)"
# shellcheck disable=SC2086 # the names hold no blanks
set -- $chosen

# primary: the primary's heartbeat.
primary() { "$sqlite" -readonly -cmd '.timeout 5000' "$db" 'PRAGMA user_version'; }
# where REPLICA: the replica's position and snapshots on one line ("unlisted" when it cannot be
# listed, its cause in $work/REPLICA.cause); any upload or segment changes it.
where() {
  if wal=$(replicaPosition "$config" "$1" "$db") && snapshots=$(replicaSnapshots "$config" "$1" "$db"); then
    echo "${wal:-none} $snapshots" | awk '{ $4 = ""; print }' | tr -s ' '
  else
    replicaCause >"$work/$1.cause"
    echo unlisted
  fi
}
# stored REPLICA: "SINCE POSITION..." from STATE, the time it was first seen where it is.
stored() { [ ! -f "$state" ] || awk -v n="$1" '$1 == n { $1 = ""; sub(/^ +/, ""); print; exit }' "$state"; }
# describe REPLICA POSITION: what a line says of the replica's position.
describe() {
  case $2 in
    unlisted) echo "cannot be listed ($(cat "$work/$1.cause" 2>/dev/null))" ;;
    none*) echo "holds no backup" ;;
    *) echo "at $(echo "$2" | awk '{ printf "%s/%s/%s", substr($1, 1, 8), $2, $3 }')" ;;
  esac
}

want=$(primary) || error "cannot read the heartbeat of $db"
[ -n "$want" ] || error "cannot read the heartbeat of $db"
now=$(date +%s)
[ $((now - want)) -le "$bound" ] ||
  error "the heartbeat of $db is $((now - want)) s old, over $bound s: is quorvane-heartbeat.timer running?"
[ $((want - now)) -le 5 ] || error "the heartbeat of $db is $((want - now)) s in the future: is the clock right?"

# Each replica now, against where it was: a move restarts its clock; no move for more than
# SECONDS while the primary wrote a beat after its last move makes it stuck.
: >"$work/state"
stuck='' names='' bare=''
for replica in "$@"; do
  pos=$(where "$replica")
  # Segments of a generation that has no snapshot there: the replica was emptied behind
  # Litestream's back (a bucket emptied and made again, a folder cleared) with nothing written
  # in between. Litestream 0.3.13 reports nothing and ships on; since it writes a generation's
  # snapshot before its segments, a healthy replica always holds one. No restore works, and a
  # restart does not mend it: only a new generation does.
  case $pos in
    unlisted | none*) ;;
    *)
      generation=${pos%% *}
      awk -v g="$generation" '/ level=/ || ($1 == "replica" && $2 == "generation") { next }
                              NF >= 5 && $(NF - 3) == g { found = 1 } END { exit !found }' "$work/$replica.snapshots" ||
        bare="$bare; $replica: generation $generation holds no snapshot, so no restore works"
      ;;
  esac
  old=$(stored "$replica")
  since=${old%% *}
  if [ -z "$old" ] || [ "${old#* }" != "$pos" ]; then since=$now; fi
  echo "$replica $since $pos" >>"$work/state"
  if [ $((now - since)) -gt "$bound" ] && [ "$want" -gt "$since" ]; then
    stuck="$stuck; $replica: $(describe "$replica" "$pos"), still for $((now - since)) s while the primary wrote"
    names="$names $replica"
  fi
done
mv -f -- "$work/state" "$state.tmp" && mv -f -- "$state.tmp" "$state"
bare=${bare#; }
[ -z "$bare" ] ||
  error "$bare; a new generation mends it: stop Litestream, remove $(dirname -- "$db")/.$(basename -- "$db")-litestream, start Litestream"
stuck=${stuck#; }
[ -n "$stuck" ] || exit 0

# Stuck: Litestream is stopped and its supervisor starts it again.
pid=$("$systemctl" show -P MainPID "$unit") || error "$stuck; cannot ask systemd for $unit"
[ "${pid:-0}" -gt 0 ] || error "$stuck; Litestream ($unit) is not running"
say warning "$stuck; stopping Litestream (pid $pid)"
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
# Each stuck replica must move again.
# shellcheck disable=SC2086 # the names hold no blanks
set -- $names
while :; do
  left='' lines=''
  for replica in "$@"; do
    pos=$(where "$replica")
    if [ "$pos" = "$(stored "$replica" | cut -d' ' -f2-)" ]; then
      left="$left $replica"
      lines="$lines; $replica: $(describe "$replica" "$pos")"
    else
      awk -v n="$replica" -v t="$(date +%s)" -v p="$pos" '$1 == n { $0 = n " " t " " p } { print }' "$state" >"$state.tmp" &&
        mv -f -- "$state.tmp" "$state"
    fi
  done
  if [ -z "$left" ]; then
    say info "$(printf '%s' "${names# }" | sed 's/ /, /g') moving again $(($(date +%s) - began)) s after the stop of Litestream (pid $pid, now $next)"
    exit 0
  fi
  [ $(($(date +%s) - began)) -le "$bound" ] ||
    error "${lines#; }, still $(($(date +%s) - began)) s after Litestream was restarted (pid $pid, now $next); see its log"
  # shellcheck disable=SC2086 # the names hold no blanks
  set -- $left
  sleep 1
done
