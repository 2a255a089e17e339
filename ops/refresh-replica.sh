#!/bin/sh
# Refreshes a node's copy of the token file from Litestream's replicas; run it on each node
# from a timer (quorvane-refresh.timer). A round first asks each replica for its position
# (`litestream wal`: generation, index and offset of its newest segment, no restore), and
# restores only when the youngest of them moved past what the node installed, from that
# replica alone (the next one if that restore or its checks fail). A replica that answers with
# an older position than it served before (its newest segments deleted) is not used. The
# restored copy must be readable by quorvane, pass SQLite's quick_check (integrity_check when
# the generation changed), and hold a heartbeat (PRAGMA user_version, the Unix time
# heartbeat.sh wrote on the primary) no older than the live file's, no older than the maximum
# age and not in the node's future. It is then turned into a file of its own (rollback
# journal: no -wal or -shm beside it, so a reader that may not write opens it as
# file:LIVE?mode=ro), given the group GROUP and mode 0640, and moved over the live file in one
# rename: a reader sees the old file or the new one, never a part. What each replica served
# is kept in .LIVE.replicas beside the live file.
#
# Usage: refresh-replica.sh [-c CONFIG] [-a SECONDS] [-F] -g GROUP DB LIVE [REPLICA...]
#   CONFIG   Litestream's configuration (default /etc/litestream.yml)
#   SECONDS  the maximum age of the node's copy (default 60: six beats of the heartbeat)
#   -F       fail closed: when the node has no copy within SECONDS, the live file is replaced
#            by a file that holds no token (the introducer then accepts none until a refresh
#            succeeds)
#   GROUP    the introducer's group, which reads the live file (a name or a number)
#   DB       the database's path as CONFIG names it (the primary's path)
#   LIVE     the node's copy that the introducer reads
#   REPLICA  the names of replicas in CONFIG (default: every replica CONFIG gives for DB, as
#            `litestream databases` reads them)
# The environment may name the programs: LITESTREAM (default litestream), QUORVANE (default
# quorvane) and SQLITE3 (default sqlite3). A listing or a restore that takes over 30 s fails.
# It prints one line: on standard output when every replica answered and the copy is within
# SECONDS, on standard error otherwise (under systemd at error priority), naming each cause.
# Exit status: 0 when every replica answered and the node's copy is the youngest they hold and
# within SECONDS; 3 when it is, but a replica failed (it could not be listed or restored, holds
# no backup, or went back); 1 when the node has no copy within SECONDS after the round (nothing
# could be installed, the youngest copy is too old or from the future, no backup exists yet),
# or when CONFIG, a REPLICA or GROUP is wrong; 2 for a wrong command line.
set -eu
litestream=${LITESTREAM:-litestream}
quorvane=${QUORVANE:-quorvane}
sqlite=${SQLITE3:-sqlite3}
# They run in another folder: a relative path is made absolute.
case $litestream in */*) litestream=$(realpath -- "$litestream") ;; esac
case $quorvane in */*) quorvane=$(realpath -- "$quorvane") ;; esac
case $sqlite in */*) sqlite=$(realpath -- "$sqlite") ;; esac
here=$(dirname -- "$(realpath -- "$0")")
# shellcheck source-path=SCRIPTDIR source=litestream-replicas.sh
. "$here/litestream-replicas.sh"
usage() {
  echo "usage: refresh-replica.sh [-c CONFIG] [-a SECONDS] [-F] -g GROUP DB LIVE [REPLICA...]" >&2
  exit 2
}
config=/etc/litestream.yml
group=
maxAge=60
failClosed=false
while getopts a:c:Fg: opt; do
  case $opt in
    a) maxAge=$OPTARG ;;
    c) config=$OPTARG ;;
    F) failClosed=true ;;
    g) group=$OPTARG ;;
    *) usage ;;
  esac
done
shift $((OPTIND - 1))
case $maxAge in '' | *[!0-9]*) usage ;; esac
{ [ -n "$group" ] && [ $# -ge 2 ]; } || usage
db=$1 live=$2
shift 2
dir=$(dirname -- "$live")
name=$(basename -- "$live")
state=$dir/.$name.replicas
# A beat this far in the node's future is a clock that is wrong on one side, not a copy.
skew=5

# say TEXT [STREAM]: the one line; failures at error priority when journald reads them.
say() {
  if [ "${2:-err}" = out ]; then
    echo "refresh-replica: $1"
  elif [ -n "${JOURNAL_STREAM:-}" ]; then
    echo "<3>refresh-replica: $1" >&2
  else
    echo "refresh-replica: $1" >&2
  fi
}
early() { say "$1; $live is unchanged"; exit 1; }

[ -r "$config" ] || early "cannot read $config"
# A number is a group id, which chgrp takes as it is.
case $group in
  *[!0-9]*) getent group "$group" >/dev/null 2>&1 || early "the group $group does not exist" ;;
esac
# A run that was killed (a reboot, SIGKILL) leaves its scratch folder; an hour later it goes.
find "$dir" -maxdepth 1 -name ".$name.refresh.*" -type d -mmin +60 -exec rm -rf -- {} + 2>/dev/null || true
work=$(mktemp -d "$dir/.$name.refresh.XXXXXX" 2>/dev/null) || early "cannot make a scratch folder in $dir"
trap 'rm -rf -- "$work"' EXIT
trap 'exit 1' HUP INT TERM

chosen=$(chosenReplicas "$config" "$db" "$@") || early "$(replicaCause)"
# shellcheck disable=SC2086 # the names hold no blanks
set -- $chosen

# beat FILE: the heartbeat the copy holds (0: none); empty when SQLite cannot read it.
beat() { (cd "$(dirname -- "$1")" && "$sqlite" -readonly "$(basename -- "$1")" 'PRAGMA user_version' 2>/dev/null) || true; }
# stored KIND NAME: the fields after "KIND NAME" in the state file.
stored() {
  [ ! -f "$state" ] || awk -v k="$1" -v n="$2" '$1 == k && $2 == n { $1 = $2 = ""; sub(/^ +/, ""); print; exit }' "$state"
}
# short POSITION: generation (8 characters), index and offset, as the lines show them.
short() { echo "$1" | awk '{ printf "%s/%s/%s", substr($1, 1, 8), $2, $3 }'; }

seen='' failed=0 nobackup=0
: >"$work/candidates"
: >"$work/state"
order=0
for replica in "$@"; do
  order=$((order + 1))
  if ! pos=$(replicaPosition "$config" "$replica" "$db"); then
    seen="$seen; $replica: cannot list ($(replicaCause))"
    failed=$((failed + 1))
    old=$(stored replica "$replica")
    [ -z "$old" ] || echo "replica $replica $old" >>"$work/state"
    continue
  fi
  old=$(stored replica "$replica")
  if [ -z "$pos" ]; then
    seen="$seen; $replica: no backup"
    failed=$((failed + 1)) nobackup=$((nobackup + 1))
    # What it served stays the bar it must pass when it holds a backup again.
    [ -z "$old" ] || echo "replica $replica $old" >>"$work/state"
    continue
  fi
  # Went back: the same generation at an earlier position, or another generation whose
  # newest segment is older than the one it served before.
  if [ -n "$old" ] && printf '%s\n%s\n' "$old" "$pos" | awk 'NR == 1 { g = $1; i = $2; o = $3; t = $4 }
       NR == 2 { exit !(($1 == g && ($2 < i || ($2 == i && $3 < o))) || ($1 != g && $4 < t)) }'; then
    seen="$seen; $replica: went back from $(short "$old") to $(short "$pos")"
    failed=$((failed + 1))
    echo "replica $replica $old" >>"$work/state"
    continue
  fi
  echo "replica $replica $pos" >>"$work/state"
  echo "$order $replica $pos" >>"$work/candidates"
  seen="$seen; $replica: at $(short "$pos")"
done

# The candidates, youngest first: those of the newest generation (the one whose newest segment
# is newest) by position, then the others by time; ties in CONFIG's order (a segment's time is
# the replica's clock, no tie-breaker between two replicas at one position).
awk '{ o[NR] = $1; n[NR] = $2; g[NR] = $3; i[NR] = $4; f[NR] = $5; t[NR] = $6
       if (top == "" || $6 > t[top]) top = NR }
     END { for (r = 1; r <= NR; r++)
             if (g[r] == g[top]) printf "0 %020.0f %020.0f 0 %d %s\n", 1e15 - i[r], 1e15 - f[r], o[r], n[r]
             else printf "1 0 0 %s %d %s\n", t[r], o[r], n[r] }' "$work/candidates" |
  sort -k1,1n -k2,2 -k3,3 -k4,4r -k5,5n | awk '{ print $6 }' >"$work/order"

installed=$(stored installed copy)
liveBeat=
[ -e "$live" ] && liveBeat=$(beat "$live")
result='' best=''
while read -r replica; do
  pos=$(awk -v n="$replica" '$2 == n { print $3, $4, $5, $6 }' "$work/candidates")
  # Nothing new: the youngest position is the one installed, of the replica it came from, and
  # the live file is that copy. A position names where a replica's newest segment begins, not
  # where it ends: two replicas that sync at their own times may both be at one position and
  # hold different ends of the log.
  if [ -n "$installed" ] && [ -n "$liveBeat" ] &&
     [ "$(echo "$installed" | cut -d' ' -f1-3)" = "$(echo "$pos" | cut -d' ' -f1-3)" ] &&
     [ "$(echo "$installed" | cut -d' ' -f5)" = "$liveBeat" ] &&
     [ "$(echo "$installed" | cut -d' ' -f6)" = "$replica" ]; then
    result=current best=$replica
    break
  fi
  # Behind the installed copy in its generation: the youngest replica holds less than the node
  # (one that served it went back, or the node's copy came from a replica not asked now). An
  # earlier log index is behind whichever replica served the copy; an earlier offset in the same
  # index only on that replica: another one's newest segment may begin earlier and end later
  # (there the restore's heartbeat decides).
  if [ -n "$installed" ] && [ -n "$liveBeat" ] && printf '%s\n%s %s\n' "$installed" "$pos" "$replica" |
       awk 'NR == 1 { g = $1; i = $2; o = $3; r = $6 }
            NR == 2 { exit !($1 == g && ($2 < i || ($2 == i && $3 < o && $5 == r))) }'; then
    seen="$seen; $replica: behind the node's copy, at $(short "$installed")"
    failed=$((failed + 1))
    continue
  fi
  copy=$work/$replica
  mkdir -p -- "$copy"
  generation=${pos%% *}
  if ! timeout -k 5 30 "$litestream" restore -config "$config" -replica "$replica" -generation "$generation" \
       -o "$copy/tokens.db" "$db" >"$copy/log" 2>&1; then
    seen="$seen; $replica: restore failed ($(lastError "$copy/log"))"
    failed=$((failed + 1))
    continue
  fi
  # A relative name: a "?" or a "file:" in the folder's path is not read as options.
  if ! (cd "$copy" && "$quorvane" list --db "tokens.db?_journal=DELETE" >/dev/null 2>&1); then
    seen="$seen; $replica: quorvane cannot read its copy"
    failed=$((failed + 1))
    continue
  fi
  check=quick_check
  [ -n "$installed" ] && [ "${installed%% *}" = "$generation" ] || check=integrity_check
  verdict=$(cd "$copy" && "$sqlite" -readonly tokens.db "PRAGMA $check" 2>&1 | head -n 1) || true
  if [ "$verdict" != ok ]; then
    seen="$seen; $replica: $check: $(echo "$verdict" | cut -c1-100)"
    failed=$((failed + 1))
    continue
  fi
  copyBeat=$(beat "$copy/tokens.db")
  now=$(date +%s)
  if [ "${copyBeat:-0}" -le 0 ]; then
    seen="$seen; $replica: its copy holds no heartbeat"
    failed=$((failed + 1))
    continue
  fi
  if [ $((copyBeat - now)) -gt "$skew" ]; then
    seen="$seen; $replica: its copy's beat is $((copyBeat - now)) s in the future (a clock is wrong)"
    failed=$((failed + 1))
    continue
  fi
  if [ -n "$liveBeat" ] && [ "$copyBeat" -lt "$liveBeat" ]; then
    seen="$seen; $replica: its copy is older than the live file"
    failed=$((failed + 1))
    continue
  fi
  best=$replica
  # Too old is the primary's state, not this replica's fault: the others are no younger.
  if [ $((now - copyBeat)) -gt "$maxAge" ]; then result=stale; else result=restored; fi
  break
done <"$work/order"

now=$(date +%s)
# age BEAT: "N s", or "no heartbeat".
age() { if [ "${1:-0}" -gt 0 ]; then echo "$((now - $1)) s"; else echo "no heartbeat"; fi; }

# keepState INSTALLED: what each replica served, and the installed copy, for the next round.
keepState() {
  [ -z "$1" ] || echo "installed copy $1" >>"$work/state"
  if [ -s "$work/state" ]; then
    mv -f -- "$work/state" "$state.tmp" && mv -f -- "$state.tmp" "$state"
  fi
}

case $result in
  restored)
    new=$work/$best/tokens.db
    if ! err=$({ chgrp -- "$group" "$new" && chmod 0640 "$new" && mv -fT -- "$new" "$live"; } 2>&1); then
      keepState "$installed"
      say "cannot install the copy from $best: $err (${seen#; }); $live is unchanged"
      exit 1
    fi
    liveBeat=$copyBeat
    installed="$pos $liveBeat $best"
    line="$live restored from $best, $(age "$liveBeat") old"
    ;;
  current) line="$live is up to date with $best, $(age "${liveBeat:-0}") old" ;;
  *) line= ;;
esac
keepState "$installed"
liveAge="live: none"
[ -e "$live" ] && liveAge="live: $(age "${liveBeat:-0}")"
seen="${seen#; }; $liveAge"

# unfit CAUSE: the node has no copy within the maximum age; with -F a live file older than
# that (or without a heartbeat, or from the future) is replaced by one that holds no token.
unfit() {
  if $failClosed && [ -e "$live" ]; then
    if (cd "$work" && "$quorvane" list --db "empty.db?_journal=DELETE" >/dev/null 2>&1) &&
       chgrp -- "$group" "$work/empty.db" && chmod 0640 "$work/empty.db" && mv -fT -- "$work/empty.db" "$live"; then
      rm -f -- "$state"
      say "$1 ($seen); $live now holds no token (fail closed)"
    else
      say "$1 ($seen); $live could not be emptied (fail closed)"
    fi
  elif [ -e "$live" ]; then
    say "$1 ($seen); $live is unchanged"
  else
    say "$1 ($seen); no live file is made"
  fi
  exit 1
}

if [ ! -e "$live" ] || [ "${liveBeat:-0}" -le 0 ] || [ $((liveBeat - now)) -gt "$skew" ] ||
   [ $((now - liveBeat)) -gt "$maxAge" ]; then
  if [ "$nobackup" -eq $# ]; then
    [ -e "$live" ] && unfit "no replica holds a backup of $db"
    unfit "no replica holds a backup yet"
  fi
  [ "$result" != stale ] ||
    unfit "the youngest copy, from $best, is $((now - copyBeat)) s old, over the maximum of $maxAge s"
  { [ -n "$result" ] && [ -e "$live" ]; } || unfit "no replica gave a copy to install"
  [ "${liveBeat:-0}" -gt 0 ] || unfit "the node's copy holds no heartbeat"
  [ $((liveBeat - now)) -le "$skew" ] ||
    unfit "the node's copy has a beat $((liveBeat - now)) s in the future (a clock is wrong)"
  unfit "the youngest copy, from $best, is $((now - liveBeat)) s old, over the maximum of $maxAge s"
fi
if [ -z "$result" ]; then
  if [ "$nobackup" -eq $# ]; then
    say "no replica holds a backup of $db; $live stays, $(age "$liveBeat") old ($seen)"
  else
    say "no replica gave a copy to install; $live stays, $(age "$liveBeat") old ($seen)"
  fi
  exit 3
fi
if [ "$failed" -gt 0 ]; then
  say "$line, but a replica failed ($seen)"
  exit 3
fi
say "$line ($seen)" out
