#!/bin/sh
# The primary's heartbeat: sets the token file's PRAGMA user_version (a number in the database
# header that quorvane and the introducer never read) to the current Unix time in seconds. It
# is a write like any other, so Litestream ships it to every replica, and the time a restored
# copy holds tells its age: refresh-replica.sh on the nodes and replica-watchdog.sh on the
# primary read it. Run it on the primary from a timer (quorvane-heartbeat.timer, every 10 s),
# as the user that owns the file. It changes no row, and like quorvane it waits up to 5 s for
# a lock that Litestream or a writer holds; after that it fails with SQLite's message.
# Usage: heartbeat.sh DB
# The environment may name SQLite's shell: SQLITE3 (default sqlite3).
# Exit status: 0 when the beat was written, 1 when it was not (one line on standard error, at
# error priority under systemd), 2 for a wrong command line.
set -eu
[ $# -eq 1 ] || { echo "usage: heartbeat.sh DB" >&2; exit 2; }
db=$1
# failed TEXT: the line, with the priority journald reads when it reads standard error.
failed() { echo "${JOURNAL_STREAM:+<3>}heartbeat: $1" >&2; exit 1; }
# sqlite3 would create a missing file, and not in WAL mode.
[ -f "$db" ] || failed "$db does not exist"
beat=$(date +%s)
"${SQLITE3:-sqlite3}" -batch -bail -cmd '.timeout 5000' "$db" "PRAGMA user_version = $beat" ||
  failed "could not write the beat $beat into $db"
