#!/bin/sh
# Refreshes a node's copy of the token file from Litestream's replicas; run it on each node
# from a timer (quorvane-refresh.timer). It restores from every replica it is given into a
# scratch folder beside the live file, drops a copy that failed to restore, that quorvane
# cannot read or that fails SQLite's integrity check, and reads each remaining copy's age off
# the primary's heartbeat (PRAGMA user_version, the Unix time heartbeat.sh last wrote). The
# youngest copy is installed only when it is no older than the live file and no older than
# the maximum age: turned into a file of its own (rollback journal: no -wal or -shm beside
# it, so a reader that may not write opens it as file:LIVE?mode=ro), given the group GROUP and
# mode 0640, and moved over the live file in one rename: a reader sees the old file or the new
# one, never a part. The scratch folder goes, the restores' leftovers with it.
#
# Usage: refresh-replica.sh [-c CONFIG] [-a SECONDS] [-F] -g GROUP DB LIVE [REPLICA...]
#   CONFIG   Litestream's configuration (default /etc/litestream.yml)
#   SECONDS  the maximum age of a copy it installs (default 60: six beats of the heartbeat)
#   -F       fail closed: when nothing can be installed and the live file is older than
#            SECONDS, it is replaced by a file that holds no token (the introducer then
#            accepts none until a refresh succeeds)
#   GROUP    the introducer's group, which reads the live file
#   DB       the database's path as CONFIG names it (the primary's path)
#   LIVE     the node's copy that the introducer reads
#   REPLICA  the names of replicas in CONFIG (default: every replica CONFIG gives for DB)
# The environment may name the programs: LITESTREAM (default litestream), QUORVANE (default
# quorvane) and SQLITE3 (default sqlite3). A restore that takes over 30 s counts as failed.
# On success it prints one line to standard output; anything else is one line on standard
# error, naming the cause and the ages it saw.
# Exit status: 0 when the live file was replaced, or when neither a live file nor a backup
# exists yet (a node set up before the primary's first write); 1 when nothing could be
# installed, when a REPLICA is not in CONFIG, or when a live file exists and no replica holds
# a backup (the live file is left as it was, unless -F emptied it); 2 for a wrong command line.
set -eu
litestream=${LITESTREAM:-litestream}
quorvane=${QUORVANE:-quorvane}
sqlite=${SQLITE3:-sqlite3}
for program in quorvane sqlite; do # they run in another folder
  eval "path=\$$program"
  case $path in */*) eval "$program=\$(realpath -- \"\$path\")" ;; esac
done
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
[ -n "$group" ] && [ $# -ge 2 ] || usage
db=$1 live=$2
shift 2
dir=$(dirname -- "$live")
name=$(basename -- "$live")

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
[ -r "$config" ] || { echo "refresh-replica: cannot read $config; $live is unchanged" >&2; exit 1; }
known=$(replicas)
[ -n "$known" ] || { echo "refresh-replica: $config names no replica of $db; $live is unchanged" >&2; exit 1; }
if [ $# -eq 0 ]; then
  # shellcheck disable=SC2086 # the names hold no blanks
  set -- $known
fi
for replica in "$@"; do
  printf '%s\n' "$known" | grep -qxF -- "$replica" ||
    { echo "refresh-replica: replica $replica is not in $config for $db (it has $(echo $known)); $live is unchanged" >&2; exit 1; }
done

# A run that was killed (a reboot, SIGKILL) leaves its scratch folder; an hour later it goes.
find "$dir" -maxdepth 1 -name ".$name.refresh.*" -type d -mmin +60 -exec rm -rf -- {} +
work=$(mktemp -d "$dir/.$name.refresh.XXXXXX")
trap 'rm -rf -- "$work"' EXIT
trap 'exit 1' HUP INT TERM

# beat FILE: the heartbeat the copy holds (0: none); empty when SQLite cannot read it.
beat() { (cd "$(dirname -- "$1")" && "$sqlite" -readonly "$(basename -- "$1")" 'PRAGMA user_version' 2>/dev/null) || true; }
now=$(date +%s)
liveBeat=
[ -e "$live" ] && liveBeat=$(beat "$live")
# age BEAT: "N s", or "no heartbeat" for a copy that holds none.
age() { if [ "${1:-0}" -gt 0 ]; then echo "$((now - $1)) s"; else echo "no heartbeat"; fi; }
liveAge="live: none"
[ -e "$live" ] && liveAge="live: $(age "${liveBeat:-0}")"

seen= best= bestBeat=-1 backups=0 failed=0
for replica in "$@"; do
  copy=$work/$replica
  mkdir -p -- "$copy"
  if ! timeout -k 5 30 "$litestream" restore -config "$config" -replica "$replica" -if-replica-exists \
       -o "$copy/tokens.db" "$db" >"$copy/log" 2>&1; then
    cause=$(grep -v '^[[:space:]]*$' "$copy/log" | tail -n 1 | cut -c1-200)
    seen="$seen; $replica: restore failed${cause:+ ($cause)}"
    failed=$((failed + 1))
    continue
  fi
  if [ ! -e "$copy/tokens.db" ]; then
    seen="$seen; $replica: no backup"
    continue
  fi
  backups=$((backups + 1))
  # A relative name: a "?" or a "file:" in the folder's path is not read as options.
  if ! (cd "$copy" && "$quorvane" list --db "tokens.db?_journal=DELETE" >/dev/null 2>&1); then
    seen="$seen; $replica: quorvane cannot read it"
    continue
  fi
  check=$(cd "$copy" && "$sqlite" -readonly tokens.db 'PRAGMA integrity_check' 2>&1 | head -n 1) || true
  if [ "$check" != ok ]; then
    seen="$seen; $replica: integrity_check: $(echo "$check" | cut -c1-100)"
    continue
  fi
  copyBeat=$(beat "$copy/tokens.db")
  seen="$seen; $replica: $(age "$copyBeat")"
  if [ "$copyBeat" -gt "$bestBeat" ]; then best=$replica bestBeat=$copyBeat; fi
done
seen="${seen#; }; $liveAge"

# fail CAUSE: the one line, and the live file as it was; with -F a live file older than the
# maximum age (or without a heartbeat) is replaced by one that holds no token.
fail() {
  if $failClosed && [ -e "$live" ] && { [ "${liveBeat:-0}" -le 0 ] || [ $((now - liveBeat)) -gt "$maxAge" ]; }; then
    if (cd "$work" && "$quorvane" list --db "empty.db?_journal=DELETE" >/dev/null 2>&1) &&
       chgrp -- "$group" "$work/empty.db" && chmod 0640 "$work/empty.db" && mv -fT -- "$work/empty.db" "$live"; then
      echo "refresh-replica: $1 ($seen); $live now holds no token (fail closed)" >&2
    else
      echo "refresh-replica: $1 ($seen); $live could not be emptied (fail closed)" >&2
    fi
  else
    echo "refresh-replica: $1 ($seen); $live is unchanged" >&2
  fi
  exit 1
}
if [ -z "$best" ]; then
  if [ "$backups" -eq 0 ] && [ "$failed" -eq 0 ]; then
    [ -e "$live" ] && fail "no replica holds a backup of $db"
    echo "refresh-replica: no replica holds a backup yet ($seen); no live file is made"
    exit 0
  fi
  fail "no replica gave a copy to install"
fi
[ "$bestBeat" -gt 0 ] || fail "the youngest copy, from $best, holds no heartbeat"
[ $((now - bestBeat)) -le "$maxAge" ] ||
  fail "the youngest copy, from $best, is $((now - bestBeat)) s old, over the maximum of $maxAge s"
[ -z "$liveBeat" ] || [ "$bestBeat" -ge "$liveBeat" ] ||
  fail "the youngest copy, from $best, is older than the live file"
new=$work/$best/tokens.db
chgrp -- "$group" "$new"
chmod 0640 "$new"
mv -fT -- "$new" "$live"
echo "refresh-replica: $live restored from $best, $((now - bestBeat)) s old ($seen)"
