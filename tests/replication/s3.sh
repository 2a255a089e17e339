#!/usr/bin/env bash
# shellcheck disable=SC2154,SC2015 # sourced after lib.sh, which sets work, src, db, config...; "A && B || fail"
# A throwaway S3 store for a case of the replication suite, sourced after lib.sh: a one-node
# Ceph cluster in the case's folder (a monitor, one OSD with BlueStore on a sparse file, the
# S3 gateway radosgw on the case's own loopback; no manager, which the gateway does not need),
# an S3 user made with radosgw-admin, and buckets made and removed by signed requests. Its
# configuration, keys, data, logs, sockets and crash reports stay in that folder: nothing goes
# to /etc/ceph or /var/lib/ceph. The daemons are stopped by their process ids when the case
# ends, whatever the outcome, and the folder goes with the case's.
# Sets: s3Endpoint, s3Env (the user's keys as LITESTREAM_ACCESS_KEY_ID= and
# LITESTREAM_SECRET_ACCESS_KEY= lines, mode 0600), s3Region.
# Needs Debian's ceph-mon, ceph-osd, radosgw and ceph-common, curl and jq; a missing one skips
# the case (77), and fails it in CI.

for tool in ceph-mon ceph-osd radosgw radosgw-admin ceph ceph-authtool monmaptool curl jq; do
  command -v "$tool" >/dev/null || skip "$tool is not installed (Debian's ceph-mon, ceph-osd, radosgw, ceph-common, curl, jq)"
done
# The signed requests need curl's --aws-sigv4 (7.75 and later).
curl --help all 2>/dev/null | grep -q -- '--aws-sigv4' || skip "this curl has no --aws-sigv4"

ceph=$work/ceph
s3Region=us-east-1
s3Pids=()
# s3_down: every daemon of the store stopped by its process id (SIGTERM, SIGKILL 5 s later).
s3_down() {
  local pid
  for pid in "${s3Pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${s3Pids[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
  done
  wait "${s3Pids[@]}" 2>/dev/null || true
  s3Pids=()
}
cleanups+=(s3_down)
# cephc ARGS...: a Ceph command line tool with the store's configuration.
cephc() { "$@" -c "$ceph/ceph.conf"; }

# s3_up: the cluster made and started, its gateway answering, a user and its keys.
s3_up() {
  local fsid uuid mon rgw started=$SECONDS
  mkdir -p "$ceph"/{run,log,crash,mon/a,osd/0,rgw}
  fsid=$(cat /proc/sys/kernel/random/uuid)
  # Any port: the loopback is the case's own.
  mon=$((20000 + RANDOM % 20000))
  rgw=$((mon + 1))
  s3Endpoint=http://127.0.0.1:$rgw
  # The monitor refuses to start with under 30% of its disk free (mon_data_avail_crit is 5%,
  # but a warning at 30% holds it in tests); the store here is a few MiB, so the limits go to
  # 1%. One OSD: pools of one copy, placement over OSDs rather than hosts, few groups.
  # BlueStore's cache is kept small, since the store holds a few MiB.
  cat >"$ceph/ceph.conf" <<EOF
[global]
fsid = $fsid
mon host = v2:127.0.0.1:$mon
mon initial members = a
run dir = $ceph/run
admin socket = $ceph/run/\$name.asok
log file = $ceph/log/\$name.log
pid file = $ceph/run/\$name.pid
crash dir = $ceph/crash
keyring = $ceph/keyring
mon data = $ceph/mon/\$id
osd data = $ceph/osd/\$id
rgw data = $ceph/rgw
mon data avail warn = 2
mon data avail crit = 1
mon allow pool size one = true
osd pool default size = 1
osd pool default min size = 1
osd pool default pg num = 8
osd pool default pgp num = 8
osd crush chooseleaf type = 0
osd objectstore = bluestore
bluestore block create = true
bluestore block size = 4294967296
bluestore cache autotune = false
bluestore cache size = 67108864
rgw frontends = beast endpoint=127.0.0.1:$rgw
EOF
  # One keyring for all: the monitor takes every key in it at its birth.
  {
    ceph-authtool "$ceph/keyring" --create-keyring --gen-key -n mon. --cap mon 'allow *'
    ceph-authtool "$ceph/keyring" --gen-key -n client.admin --cap mon 'allow *' --cap osd 'allow *' --cap mgr 'allow *'
    ceph-authtool "$ceph/keyring" --gen-key -n osd.0 --cap mon 'allow profile osd' --cap osd 'allow *' --cap mgr 'allow profile osd'
    ceph-authtool "$ceph/keyring" --gen-key -n client.rgw --cap mon 'allow rw' --cap osd 'allow rwx' --cap mgr 'allow rw'
    monmaptool --create --add a "v2:127.0.0.1:$mon" --fsid "$fsid" "$ceph/monmap"
    cephc ceph-mon --mkfs -i a --monmap "$ceph/monmap" --keyring "$ceph/keyring"
  } >"$ceph/log/setup.log" 2>&1 || fail "the store's monitor could not be made: $(tail -n 3 "$ceph/log/setup.log")"
  ceph-mon -c "$ceph/ceph.conf" -i a -f >>"$ceph/log/setup.log" 2>&1 &
  s3Pids+=($!)
  uuid=$(cat /proc/sys/kernel/random/uuid)
  cephc timeout 30 ceph osd new "$uuid" >>"$ceph/log/setup.log" 2>&1 &&
    cephc ceph-osd -i 0 --mkfs --osd-uuid "$uuid" >>"$ceph/log/setup.log" 2>&1 ||
    fail "the store's OSD could not be made: $(tail -n 3 "$ceph/log/setup.log")"
  ceph-osd -c "$ceph/ceph.conf" -i 0 -f >>"$ceph/log/setup.log" 2>&1 &
  s3Pids+=($!)
  s3_gateway
  cephc radosgw-admin user create --uid=quorvane --display-name=quorvane >"$ceph/user.json" 2>>"$ceph/log/setup.log" ||
    fail "radosgw-admin user create failed: $(tail -n 3 "$ceph/log/setup.log")"
  (
    umask 077
    jq -r '.keys[0] | "LITESTREAM_ACCESS_KEY_ID=\(.access_key)\nLITESTREAM_SECRET_ACCESS_KEY=\(.secret_key)"' \
      "$ceph/user.json" >"$work/s3.env"
  )
  s3Env=$work/s3.env
  [ "$(grep -c '^LITESTREAM_[A-Z_]*=[A-Za-z0-9/+]\{20,\}$' "$s3Env")" -eq 2 ] || fail "no keys for the S3 user: $(cat "$ceph/user.json")"
  echo "S3: a Ceph store at $s3Endpoint $((SECONDS - started)) s after the first step;" \
       "$(s3_rss) MiB resident"
}
# s3_gateway: radosgw started, until it answers (the first start also makes its pools).
s3_gateway() {
  radosgw -c "$ceph/ceph.conf" -n client.rgw -f >>"$ceph/log/setup.log" 2>&1 &
  s3Gateway=$!
  s3Pids+=("$s3Gateway")
  for _ in $(seq 600); do
    curl -s -o /dev/null "$s3Endpoint/" && return 0
    kill -0 "$s3Gateway" 2>/dev/null || break
    sleep 0.1
  done
  fail "the S3 gateway did not answer: $(tail -n 5 "$ceph/log/client.rgw.log" 2>/dev/null)"
}
# s3_gateway_stop: radosgw stopped by its process id; the cluster stays.
s3_gateway_stop() {
  kill -TERM "$s3Gateway"
  for _ in $(seq 100); do kill -0 "$s3Gateway" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$s3Gateway" 2>/dev/null || true
  { wait "$s3Gateway" || true; } 2>/dev/null
  ! curl -s -o /dev/null "$s3Endpoint/" || fail "the S3 gateway still answers after its stop"
}
# s3_rss: the resident memory of the store's daemons, in MiB.
s3_rss() {
  local pid kb=0 rss
  for pid in "${s3Pids[@]}"; do
    rss=$(awk '/^VmRSS:/ { print $2 }' "/proc/$pid/status" 2>/dev/null) || rss=0
    kb=$((kb + ${rss:-0}))
  done
  echo $((kb / 1024))
}
# s3 METHOD PATH: a request signed with the user's keys; prints the HTTP status.
s3() {
  local id secret
  id=$(sed -n 's/^LITESTREAM_ACCESS_KEY_ID=//p' "$s3Env")
  secret=$(sed -n 's/^LITESTREAM_SECRET_ACCESS_KEY=//p' "$s3Env")
  # The keys go to curl in a file of the case, not on its command line.
  printf 'user = "%s:%s"\n' "$id" "$secret" >"$ceph/curl.conf"
  curl -s -o "$ceph/response" -w '%{http_code}' -K "$ceph/curl.conf" --aws-sigv4 "aws:amz:$s3Region:s3" \
    -H 'x-amz-content-sha256: UNSIGNED-PAYLOAD' -X "$1" "$s3Endpoint$2"
}
# s3_make BUCKET, s3_remove BUCKET: the bucket made (200), or removed with whatever it holds,
# each object by a request of its own (a few dozen here), then the bucket: a matter of
# milliseconds, as a script or a lifecycle rule would do it.
# A gateway that has just started may refuse or fail the first requests (seen once in a loaded
# run): the bucket is asked for again for up to 10 s.
s3_make() {
  local code
  rm -f "$ceph/response"
  for _ in $(seq 50); do
    code=$(s3 PUT "/$1") && [ "$code" = 200 ] && return 0
    sleep 0.2
  done
  fail "the bucket $1 was not made (HTTP $code): $(cat "$ceph/response" 2>/dev/null)" \
    "$(tail -n 3 "$ceph/log/client.rgw.log" 2>/dev/null)"
}
s3_remove() {
  local key
  [ "$(s3 GET "/$1?list-type=2&max-keys=1000")" = 200 ] || fail "the bucket $1 cannot be listed: $(cat "$ceph/response")"
  grep -o '<Key>[^<]*</Key>' "$ceph/response" | sed 's/<Key>\(.*\)<\/Key>/\1/' >"$ceph/keys"
  while IFS= read -r key; do
    [ "$(s3 DELETE "/$1/$key")" = 204 ] || fail "the object $key was not removed: $(cat "$ceph/response")"
  done <"$ceph/keys"
  [ "$(s3 DELETE "/$1")" = 204 ] || fail "the bucket $1 was not removed: $(cat "$ceph/response")"
}
# s3_objects BUCKET: the number of objects in the bucket.
s3_objects() {
  [ "$(s3 GET "/$1?list-type=2")" = 200 ] || fail "the bucket $1 cannot be listed: $(cat "$ceph/response")"
  grep -o '<Key>' "$ceph/response" | wc -l
}

# make_s3_config: $config from examples/litestream-s3.yml with this folder's paths and the
# store's endpoint (validation stays hourly: it writes, and a case here needs a quiet file); the keys' drop-in (ops/systemd/s3-keys.conf) beside each
# unit that reads the bucket, naming the case's key file. After make_units.
make_s3_config() {
  shipped=$(<"$src/examples/litestream-s3.yml")
  replace() {
    local n
    n=$(grep -cF -- "$1" <<<"$shipped") || true
    [ "$n" -eq "$3" ] || fail "examples/litestream-s3.yml has \"$1\" on $n lines, not $3"
    shipped=${shipped//"$1"/"$2"}
  }
  replace /var/lib/quorvane/tokens.db "$db" 1
  replace /var/backups/quorvane/tokens "$work/replica-file" 1
  replace 'endpoint: https://s3.example.net' "endpoint: $s3Endpoint" 1
  replace "region: us-east-1" "region: $s3Region" 1
  printf '%s\n' "$shipped" >"$config"
  ! grep -qi 'access-key\|secret' <<<"$(grep -v '^ *#' "$config")" || fail "examples/litestream-s3.yml holds a key"
  [ "$(grep -c '^EnvironmentFile=/etc/litestream/s3.env$' "$unitsrc/s3-keys.conf")" -eq 1 ] ||
    fail "$unitsrc/s3-keys.conf does not name /etc/litestream/s3.env"
  local unit
  for unit in litestream.service quorvane-watchdog.service quorvane-refresh.service node2/quorvane-refresh.service; do
    mkdir -p "$work/units/$unit.d"
    sed "s|/etc/litestream/s3.env|$s3Env|" "$unitsrc/s3-keys.conf" >"$work/units/$unit.d/s3-keys.conf"
  done
}

# s3_nodes: the store and its bucket, Litestream under its unit with examples/litestream-s3.yml,
# the heartbeat, the watchdog and two nodes on their timers, the nodes reading the bucket alone.
# The case's own restores use the keys as the units do: from the environment.
s3_nodes() {
  s3_up
  s3_make quorvane-tokens
  make_units
  make_s3_config
  set -a
  # shellcheck disable=SC1090
  . "$s3Env"
  set +a
  [ "$(stat -c %a "$s3Env")" = 600 ] || fail "the key file is mode $(stat -c %a "$s3Env"), not 600"
  # The nodes read the bucket alone.
  nodeConfig=$work/node.yml
  sed '/^      # A folder on another disk/,/^      # A bucket that/{/^      # A bucket that/!d}' "$config" >"$nodeConfig"
  [ "$(grep -c '^      - name: ' "$nodeConfig")" -eq 1 ] && grep -q '^      - name: s3$' "$nodeConfig" ||
    fail "the nodes' configuration is not the bucket alone: $(cat "$nodeConfig")"
  start_supervised
  q new --db "$db" -c "$params" -b first -n 2 >/dev/null
  (run_unit "$work/units/quorvane-heartbeat.service") || fail "the first beat failed"
  start_heartbeat
  caught_up s3 10
  caught_up file 10
  echo "S3: $(s3_objects quorvane-tokens) objects in the bucket after the first write"
  start_nodes
}
