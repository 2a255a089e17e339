#!/usr/bin/env bash
# shellcheck disable=SC2015 # "A && B || fail": it fails when either does not hold
# The replica in object storage (examples/litestream-s3.yml) on a throwaway Ceph store (s3.sh),
# with Litestream under its unit, the heartbeat, the watchdog and two nodes on the shipped
# timers, each unit that reads the bucket given its keys by the drop-in ops/systemd/s3-keys.conf;
# the nodes read the bucket only. A revocation on the primary reaches both nodes through S3
# within 30 s (six at random moments; the figures printed), the watchdog does nothing while the
# bucket is healthy, Litestream holds the key in its environment and not on its command line,
# and nothing of the store is written to /etc/ceph or /var/lib/ceph.
# Usage: s3_test.sh <quorvane binary> <source folder> <build folder> [Litestream binary]
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "$(dirname "$0")/lib.sh" "$@"
# shellcheck source=s3.sh
source "$(dirname "$0")/s3.sh"
s3_nodes

# Litestream has its keys from the drop-in's file, in its environment, and none on its command
# line.
pid=$(cat "$work/litestream.pid")
secret=$(sed -n 's/^LITESTREAM_SECRET_ACCESS_KEY=//p' "$s3Env")
tr '\0' '\n' <"/proc/$pid/environ" | grep -qxF "LITESTREAM_SECRET_ACCESS_KEY=$secret" ||
  fail "Litestream's environment does not hold the key of $s3Env"
! tr '\0' ' ' <"/proc/$pid/cmdline" | grep -qF "$secret" || fail "the key is on Litestream's command line"
echo "S3: the key in Litestream's environment from the drop-in, not on its command line ($(tr '\0' ' ' <"/proc/$pid/cmdline"))"

phase revocation through S3
for i in 1 2 3 4 5 6; do
  q new --db "$db" -c "$params" -b "rev$i" -n 1 >"$work/rev$i.out"
done
accepted_everywhere 40 "$(hashes "$work/rev6.out")"
: >"$work/revocation"
revokers=()
for i in 1 2 3 4 5 6; do
  sleep "$((RANDOM % 6)).$((RANDOM % 10))"
  revoke "$work/rev$i.out"
  (start=$(now); refused_everywhere 30 "$(hashes "$work/rev$i.out")" && echo $((($(now) - start) / 1000)) >>"$work/revocation") &
  revokers+=($!)
done
wait "${revokers[@]}"
[ "$(wc -l <"$work/revocation")" -eq 6 ] || fail "not every revocation reached every node through S3"
no_violation "a healthy bucket"
echo "S3: revocation until both nodes refuse the token (ms), refresh every 15 s: median $(median "$work/revocation")," \
     "max $(sort -n "$work/revocation" | tail -n 1), of 6"
if grep -vq ' 0 $' "$work/watchdog.runs"; then
  fail "the watchdog acted on a healthy bucket: $(grep -v ' 0 $' "$work/watchdog.runs" | head -n 2)"
fi

nodes_summary
stop_supervised
echo "S3: $(s3_rss) MiB resident in the store's daemons"
# The store kept to the case's folder.
[ -z "$(find /etc/ceph /var/lib/ceph -newer "$s3Env" 2>/dev/null | head -n 3)" ] ||
  fail "the store wrote outside its folder: $(find /etc/ceph /var/lib/ceph -newer "$s3Env" | head -n 3)"
echo "s3: ok"
