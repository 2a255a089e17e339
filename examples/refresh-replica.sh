#!/bin/sh
# Refreshes a node's copy of the token file from Litestream's replicas; run it on each node
# from a timer. It restores into a new file beside the live one, trying the replicas in the
# order given until one restores, checks that quorvane reads the copy, turns it into a file
# of its own (rollback journal: no -wal or -shm beside it, so a reader that may not write
# opens it as file:LIVE?mode=ro), gives it the group GROUP and mode 0640, and moves it over
# the live file in one rename: a reader sees the old file or the new one, never a part.
# The scratch folder goes, the restore's leftovers (.tmp-wal, .tmp-shm) with it.
#
# Usage: refresh-replica.sh [-c CONFIG] -g GROUP DB LIVE REPLICA...
#   CONFIG   Litestream's configuration (default /etc/litestream.yml)
#   GROUP    the introducer's group, which reads the live file
#   DB       the database's path as CONFIG names it (the primary's path)
#   LIVE     the node's copy that the introducer reads
#   REPLICA  the names of the replicas in CONFIG, in the order to try them
# The environment may name the programs: LITESTREAM (default litestream) and QUORVANE
# (default quorvane).
# Exit status: 0 when the live file was replaced, or when no replica holds a backup yet (the
# live file is left as it is); 1 when every replica failed (the live file is left as it is);
# 2 for a wrong command line.
set -eu
litestream=${LITESTREAM:-litestream}
quorvane=${QUORVANE:-quorvane}
case $quorvane in */*) quorvane=$(realpath -- "$quorvane") ;; esac # it runs in another folder
usage() {
  echo "usage: refresh-replica.sh [-c CONFIG] -g GROUP DB LIVE REPLICA..." >&2
  exit 2
}
config=/etc/litestream.yml
group=
while getopts c:g: opt; do
  case $opt in
    c) config=$OPTARG ;;
    g) group=$OPTARG ;;
    *) usage ;;
  esac
done
shift $((OPTIND - 1))
[ -n "$group" ] && [ $# -ge 3 ] || usage
db=$1 live=$2
shift 2
dir=$(dirname -- "$live")
name=$(basename -- "$live")

# A run that was killed (a reboot, SIGKILL) leaves its scratch folder; an hour later it goes.
find "$dir" -maxdepth 1 -name ".$name.refresh.*" -type d -mmin +60 -exec rm -rf -- {} +
work=$(mktemp -d "$dir/.$name.refresh.XXXXXX")
trap 'rm -rf -- "$work"' EXIT
trap 'exit 1' HUP INT TERM
new=$work/tokens.db

failed=0
for replica in "$@"; do
  rm -rf -- "$work"/*
  if ! "$litestream" restore -config "$config" -replica "$replica" -if-replica-exists \
       -o "$new" "$db"; then
    echo "refresh-replica: replica $replica failed" >&2
    failed=$((failed + 1))
    continue
  fi
  if [ ! -e "$new" ]; then
    echo "refresh-replica: replica $replica holds no backup of $db" >&2
    continue
  fi
  # A relative name: a "?" or a "file:" in the folder's path is not read as options.
  if ! (cd "$work" && "$quorvane" list --db "tokens.db?_journal=DELETE" >/dev/null); then
    echo "refresh-replica: quorvane cannot read the copy restored from $replica" >&2
    failed=$((failed + 1))
    continue
  fi
  chgrp -- "$group" "$new"
  chmod 0640 "$new"
  mv -fT -- "$new" "$live"
  echo "refresh-replica: $live restored from $replica"
  exit 0
done
[ "$failed" -eq 0 ] || { echo "refresh-replica: every replica failed; $live is unchanged" >&2; exit 1; }
echo "refresh-replica: no replica holds a backup yet; $live is unchanged" >&2
