#!/usr/bin/env bash
# quorvane pointed at a read-only replica: a copy of the database on a read-only mount (a
# private tmpfs in a user and mount namespace, remounted read-only, so that even root cannot
# write it). With the -wal and -shm files beside it, as a live replicated copy has them, the
# plain path opens read-only: list works, and new, delete and delete-all fail with one error
# line and status 1, leaving the file as it was. Without them SQLite cannot open a WAL-mode
# file on a read-only mount at all, except as file:...?immutable=1.
# Usage: replica_test.sh <quorvane binary> <example parameter file>
set -euo pipefail
quorvane=$(realpath "$1")
params=$(realpath "$2")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cd "$work"
"$quorvane" new --db primary.db -c "$params" -b eu,us -n 2 >new.out
"$quorvane" list --db primary.db >list.want
[ "$(wc -l <list.want)" -eq 3 ] || fail "the primary does not list two tokens: $(cat list.want)"
mkdir mnt

# Runs in the namespace: the replica directories, the read-only remount, then each command.
# Each result is "$ <command>", its standard output and standard error, and "status N".
cat >replica.sh <<'SCRIPT'
set -u
quorvane=$1 params=$2 work=$3
mount -t tmpfs -o size=1m tmpfs "$work/mnt" || exit 99
mkdir "$work/mnt/live" "$work/mnt/bare"
cp "$work/primary.db" "$work/mnt/live/tokens.db"
: >"$work/mnt/live/tokens.db-wal"
: >"$work/mnt/live/tokens.db-shm"
cp "$work/primary.db" "$work/mnt/bare/tokens.db"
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
SCRIPT
status=0
out=$(unshare -rm sh replica.sh "$quorvane" "$params" "$work" 2>&1) || status=$?
if [ "$status" -eq 99 ]; then
  [ "${CI:-}" = true ] && fail "cannot mount a private read-only tmpfs here: $out"
  echo "skip: cannot mount a private read-only tmpfs here: $out"
  exit 77
fi
[ "$status" -eq 0 ] && [ -z "$out" ] || fail "the replica run: status $status: $out"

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
echo "replica: list reads, new, delete and delete-all fail with status 1, the file is unchanged"
