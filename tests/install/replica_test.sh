#!/usr/bin/env bash
# quorvane pointed at a read-only replica: a copy of the database on a read-only mount (a
# private tmpfs in a user and mount namespace, remounted read-only, so that even root cannot
# write it). With the -wal and -shm files beside it, as a live replicated copy has them, the
# plain path opens read-only: list works, and new, delete and delete-all fail with one error
# line and status 1, leaving the file as it was. Without them SQLite cannot open a WAL-mode
# file on a read-only mount at all, except as file:...?immutable=1. A copy in rollback-journal
# mode (as a node's refreshed copy is) opens as file:...?mode=ro; the plain path fails, since
# its _journal=WAL would switch the file to WAL mode.
# Without a database the test makes one with two tokens; given one (a node's refreshed copy,
# in rollback-journal mode), it checks that copy: its rows are what list must print.
# Usage: replica_test.sh <quorvane binary> <example parameter file> [<database>]
set -euo pipefail
quorvane=$(realpath "$1")
params=$(realpath "$2")
given=${3:+$(realpath "$3")}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
# journal_mode FILE: 1 for a rollback journal, 2 for WAL (the file format bytes of the header).
journal_mode() { od -An -tu1 -j18 -N1 "$1" | tr -d ' '; }

cd "$work"
if [ -n "$given" ]; then
  cp "$given" journal.db
  [ "$(journal_mode journal.db)" = 1 ] || fail "$given is not in rollback-journal mode"
  # A writable scratch copy, switched to WAL mode by the plain path, as the primary has it.
  cp "$given" primary.db
  "$quorvane" list --db primary.db >list.want
else
  "$quorvane" new --db primary.db -c "$params" -b eu,us -n 2 >new.out
  "$quorvane" list --db primary.db >list.want
  [ "$(wc -l <list.want)" -eq 3 ] || fail "the primary does not list two tokens: $(cat list.want)"
  cp primary.db journal.db
  "$quorvane" list --db "journal.db?_journal=DELETE" >/dev/null
  [ "$(journal_mode journal.db)" = 1 ] || fail "journal.db did not switch to rollback-journal mode"
fi
[ "$(journal_mode primary.db)" = 2 ] || fail "primary.db is not in WAL mode"
mkdir mnt

# Runs in the namespace: the replica directories, the read-only remount, then each command.
# Each result is "$ <command>", its standard output and standard error, and "status N".
cat >replica.sh <<'SCRIPT'
set -u
quorvane=$1 params=$2 work=$3 size=$4
mount -t tmpfs -o "size=$size" tmpfs "$work/mnt" || exit 99
mkdir "$work/mnt/live" "$work/mnt/bare"
cp "$work/primary.db" "$work/mnt/live/tokens.db"
: >"$work/mnt/live/tokens.db-wal"
: >"$work/mnt/live/tokens.db-shm"
cp "$work/primary.db" "$work/mnt/bare/tokens.db"
mkdir "$work/mnt/journal"
cp "$work/journal.db" "$work/mnt/journal/tokens.db"
mount -o remount,ro "$work/mnt" || exit 99
touch "$work/mnt/live/probe" 2>/dev/null && { echo "the mount is writable"; exit 98; }
run() { echo "\$ $*"; "$quorvane" "$@" 2>&1; echo "status $?"; }
cd "$work/mnt/live"
run list --db tokens.db >"$work/live-list.out"
run new --db tokens.db -c "$params" -b x >"$work/live-new.out"
run delete --db tokens.db -b eu >"$work/live-delete.out"
run delete-all --db tokens.db >"$work/live-delete-all.out"
run list --db tokens.db >"$work/live-list-after.out"
cmp -s tokens.db "$work/primary.db" || echo "the replica changed"
cd "$work/mnt/bare"
run list --db tokens.db >"$work/bare-list.out"
run list --db "file:tokens.db?mode=ro" >"$work/bare-list-ro.out"
run list --db "file:tokens.db?immutable=1" >"$work/bare-list-immutable.out"
cd "$work/mnt/journal"
run list --db tokens.db >"$work/journal-list.out"
run list --db "file:tokens.db?mode=ro" >"$work/journal-list-ro.out"
cmp -s tokens.db "$work/journal.db" || echo "the rollback-journal copy changed"
SCRIPT
status=0
# Room for the three copies, and a MiB more.
size=$(($(stat -c %s primary.db) + $(stat -c %s journal.db) * 2 + 1048576))
out=$(unshare -rm sh replica.sh "$quorvane" "$params" "$work" "$size" 2>&1) || status=$?
if [ "$status" -eq 99 ]; then
  [ "${CI:-}" = true ] && fail "cannot mount a private read-only tmpfs here: $out"
  echo "skip: cannot mount a private read-only tmpfs here: $out"
  exit 77
fi
{ [ "$status" -eq 0 ] && [ -z "$out" ]; } || fail "the replica run: status $status: $out"

# expect NAME: the file NAME.out holds exactly the lines on standard input.
expect() {
  diff -u - "$1.out" || fail "$1 differs"
}
{ echo '$ list --db tokens.db'; cat list.want; echo 'status 0'; } | expect live-list
{ echo '$ list --db tokens.db'; cat list.want; echo 'status 0'; } | expect live-list-after
cat <<'WANT' | expect live-delete
$ delete --db tokens.db -b eu
{"level":"error","message":"Could not delete Invite Tokens: Could not execute prepared statement: attempt to write a readonly database"}
status 1
WANT
cat <<'WANT' | expect live-delete-all
$ delete-all --db tokens.db
{"level":"error","message":"Could not delete all invite tokens: attempt to write a readonly database"}
status 1
WANT
# new prints a token and its invite code before the insert fails: that token is not stored.
sed -E -e "s|$params|PARAMS|" -e 's/(saved in db\): )[A-Za-z0-9+/=]{44}/\1HASH/' -e 's/dravonik_[A-Za-z0-9+/=]{24}/TOKEN/' \
  -e 's/dravonik_[A-Za-z0-9%]+"/TOKEN"/' live-new.out >live-new.masked.out
cat <<'WANT' | expect live-new.masked
$ new --db tokens.db -c PARAMS -b x
{"level":"warn","message":"Please keep in mind that invite tokens are saved as hash and can only printed once!"}
{"level":"debug","message":"SHA265 hashed and base64 encoded invite token (saved in db): HASH"}
{"level":"info","message":"Generated invite token TOKEN for buckets \"x\""}
{"level":"info","message":"Invite code: tarnvexintro://203.0.113.7:8443/?cert=MCowBQYDK2VwAyEA7Hq%2BVt1nL%2F4bXo0fQ2kWmR9sZcJpUe3aTgY6hLdN8vI%3D%2B%2Fintro012&fqdn=intro.example.net&kcp=1&auth=TOKEN"}
{"level":"error","message":"Could not insert invite token: Could not execute prepared statement: attempt to write a readonly database"}
status 1
WANT
cantopen='{"level":"error","message":"Could not open database: Error creating tokens table: unable to open database file: no such file or directory"}'
printf '%s\n' '$ list --db tokens.db' "$cantopen" 'status 1' | expect bare-list
printf '%s\n' '$ list --db file:tokens.db?mode=ro' "$cantopen" 'status 1' | expect bare-list-ro
{ echo '$ list --db file:tokens.db?immutable=1'; cat list.want; echo 'status 0'; } | expect bare-list-immutable
cat <<'WANT' | expect journal-list
$ list --db tokens.db
{"level":"error","message":"Could not open database: Error creating tokens table: attempt to write a readonly database"}
status 1
WANT
{ echo '$ list --db file:tokens.db?mode=ro'; cat list.want; echo 'status 0'; } | expect journal-list-ro
echo "replica: list reads, new, delete and delete-all fail with status 1, the file is unchanged;" \
     "a rollback-journal copy reads as file:...?mode=ro"
