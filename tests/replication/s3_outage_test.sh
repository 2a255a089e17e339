#!/usr/bin/env bash
# shellcheck disable=SC2015 # "A && B || fail": it fails when either does not hold
# As s3_test.sh, the store stopped for 20 s: the nodes' refreshes exit 3 and the nodes serve
# their copy, which is within the maximum age; a refresh with -a 20 then exits 1 and keeps the
# copy, with -F it empties it (fail closed); started again, Litestream catches up by itself
# (the same process, the watchdog paused), and both nodes refuse the token revoked during the
# outage; no refresh exits 0 over a copy older than the maximum age or failing integrity_check.
# Usage: s3_outage_test.sh <quorvane binary> <source folder> <build folder> [Litestream binary]
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "$(dirname "$0")/lib.sh" "$@"
# shellcheck source=s3.sh
source "$(dirname "$0")/s3.sh"
s3_nodes

# The store stopped for 20 s. The watchdog is paused, so that Litestream is left to itself.
phase store stopped
touch "$work/pause.watchdog"
sleep 1 # a run in flight ends
q new --db "$db" -c "$params" -b outage -n 1 >"$work/outage.out"
accepted_everywhere 40 "$(hashes "$work/outage.out")"
cp -p "$work/node1/tokens.db" "$work/outage-live.db"
cp -p "$work/outage-live.db" "$work/outage-before.db"
cp -p "$work/outage-live.db" "$work/closed-live.db"
pid=$(cat "$work/litestream.pid")
runs1=$(wc -l <"$work/node1.runs")
s3_gateway_stop
stopped=$(date +%s)
revoke "$work/outage.out"
for _ in $(seq 22); do
  sleep 1
  # Meanwhile the nodes serve their copy, which still holds the token.
  for node in node1 node2; do
    accepts "$node" "$(hashes "$work/outage.out")" || fail "$node refuses the token during the outage: $(last_run "$node")"
  done
done
# Every node refresh since the stop exited 3 (a replica failed, the copy within the maximum
# age), saying that the bucket cannot be listed.
tail -n +"$((runs1 + 1))" "$work/node1.runs" >"$work/outage.runs"
[ -s "$work/outage.runs" ] || fail "node1 did not refresh during the outage"
! grep -Ev "^[0-9]+ [0-9]+ 3 refresh-replica: no replica gave a copy to install; $work/node1/tokens.db stays, [0-9]+ s old \(s3: cannot list \(.*connection refused\); live: [0-9]+ s\) \$" "$work/outage.runs" ||
  fail "a refresh during the outage did not fail on the bucket"
echo "S3 stopped: the nodes serve their copy; a refresh: $(tail -n 1 "$work/outage.runs" | cut -d' ' -f4-)"
for flags in "" -F; do
  live=$work/outage-live.db
  [ -n "$flags" ] && live=$work/closed-live.db
  status=0
  # shellcheck disable=SC2086
  refresh_script -c "$nodeConfig" -a 20 $flags -g 65534 "$db" "$live" >"$work/outage.log" 2>&1 || status=$?
  [ "$status" -eq 1 ] || fail "a refresh -a 20 $flags with the store stopped for 22 s: status $status, $(cat "$work/outage.log")"
  [ "$(wc -l <"$work/outage.log")" -eq 1 ] && grep -q '(s3: cannot list (.*connection refused); live: [0-9]* s)' "$work/outage.log" ||
    fail "a refresh -a 20 $flags with the store stopped did not say why on one line: $(cat "$work/outage.log")"
  echo "S3 stopped 22 s: refresh -a 20 $flags: $(cat "$work/outage.log")"
done
cmp -s "$work/outage-before.db" "$work/outage-live.db" || fail "a failed refresh changed the live file"
[ "$(q list --db "file:$work/closed-live.db?mode=ro" | wc -l)" -eq 1 ] || fail "the fail-closed copy holds tokens"
grep -q 'now holds no token (fail closed)' "$work/outage.log" || fail "the fail-closed refresh did not say so: $(cat "$work/outage.log")"
s3_gateway
back=$(now)
caught_up s3 30
echo "S3 back after $(($(date +%s) - stopped)) s: Litestream caught up by itself $((($(now) - back) / 1000)) ms later"
[ "$(cat "$work/litestream.pid")" = "$pid" ] || fail "Litestream was restarted during the outage"
refused_everywhere 30 "$(hashes "$work/outage.out")"
echo "S3 back: both nodes refuse the token revoked during the outage $((($(now) - back) / 1000)) ms after the store came back"
refresh_script -c "$nodeConfig" -a 20 -F -g 65534 "$db" "$work/closed-live.db" >"$work/outage.log" 2>&1 ||
  fail "the fail-closed node did not recover: $(cat "$work/outage.log")"
rm "$work/pause.watchdog"
no_violation "the store stopped"

nodes_summary
stop_supervised
echo "S3: $(s3_rss) MiB resident in the store's daemons"
# The store kept to the case's folder.
[ -z "$(find /etc/ceph /var/lib/ceph -newer "$s3Env" 2>/dev/null | head -n 3)" ] ||
  fail "the store wrote outside its folder: $(find /etc/ceph /var/lib/ceph -newer "$s3Env" | head -n 3)"
echo "s3_outage: ok"
