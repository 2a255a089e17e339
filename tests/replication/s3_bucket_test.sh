#!/usr/bin/env bash
# shellcheck disable=SC2015 # "A && B || fail": it fails when either does not hold
# The replica in object storage (examples/litestream-s3.yml) on a throwaway Ceph store (s3.sh),
# Litestream under its unit, the heartbeat on its timer. Checked:
# - the bucket removed while writes go on, then made again: Litestream says NoSuchBucket, and
#   once the bucket is back the replica restores what the primary lists, with no restart;
# - the bucket emptied and made again with no write in between: Litestream reports nothing,
#   no restore works; the watchdog sees it and mends it (lib.sh: emptied). Prints what a restart
#   of Litestream alone does to such a replica.
# Usage: s3_bucket_test.sh <quorvane binary> <source folder> <build folder> [Litestream binary]
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "$(dirname "$0")/lib.sh" "$@"
# shellcheck source=s3.sh
source "$(dirname "$0")/s3.sh"
s3_up
s3_make quorvane-tokens
make_units
make_s3_config
set -a
# shellcheck disable=SC1090
. "$s3Env"
set +a
start_supervised
q new --db "$db" -c "$params" -b first -n 2 >/dev/null
(run_unit "$work/units/quorvane-heartbeat.service") || fail "the first beat failed"
start_heartbeat
caught_up s3 10
caught_up file 10

phase bucket removed
mark=$(($(wc -l <"$work/litestream.log") + 1))
pid=$(cat "$work/litestream.pid")
s3_remove quorvane-tokens
q new --db "$db" -c "$params" -b gone -n 1 >/dev/null
for _ in $(seq 100); do
  tail -n +"$mark" "$work/litestream.log" | grep -q 'level=ERROR msg="monitor error" .* replica=s3 error=".*NoSuchBucket' && break
  sleep 0.1
done
tail -n +"$mark" "$work/litestream.log" | grep -q 'level=ERROR msg="monitor error" .* replica=s3 error=".*NoSuchBucket' ||
  fail "Litestream did not report the removed bucket: $(tail -n +"$mark" "$work/litestream.log" | tail -n 3)"
sleep 3
s3_make quorvane-tokens
back=$(now)
q new --db "$db" -c "$params" -b back -n 1 >/dev/null
caught_up s3 30
[ "$(cat "$work/litestream.pid")" = "$pid" ] || fail "Litestream was restarted"
echo "S3 bucket removed for 3 s beside writes, then made again: $(tail -n +"$mark" "$work/litestream.log" |
  grep -c 'NoSuchBucket') NoSuchBucket errors; the replica restores the primary's $((($(now) - back) / 1000)) ms" \
  "after the bucket came back, with no restart"

phase bucket emptied
empty_bucket() {
  s3_remove quorvane-tokens
  s3_make quorvane-tokens
}
emptied s3 empty_bucket
emptied_restarted s3 empty_bucket

stop_supervised
touch "$work/stop.heartbeat"
[ -z "$(find /etc/ceph /var/lib/ceph -newer "$s3Env" 2>/dev/null | head -n 3)" ] ||
  fail "the store wrote outside its folder: $(find /etc/ceph /var/lib/ceph -newer "$s3Env" | head -n 3)"
echo "s3_bucket: ok"
