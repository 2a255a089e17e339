# shellcheck shell=bash disable=SC2154 # $fake is the sourcing test's
# Stand-ins for the programs the operations scripts call, sourced by the tests of ops/. Each
# reads and writes the fixture folder $fake:
#   databases               what `litestream databases` prints
#   NAME.wal, NAME.snapshots the rows `litestream wal` / `snapshots` list for replica NAME
#                           (NAME.wal.after, NAME.snapshots.after once the first Litestream
#                           process, mainpid, has ended: what a restarted Litestream ships)
#   NAME.error              an error Litestream logs at error level for NAME (status 0, as it does)
#   NAME.db                 what a restore of NAME gives; NAME.restore-fails makes it fail
#   calls                   one line per call: "wal NAME", "restore NAME GENERATION", ...
#   now                     the time in tenths of a second: `date +%s` reads it, `sleep` adds
#   mainpid, nextpid        `systemctl show -P MainPID`: mainpid while it runs, then nextpid
# No time passes: sleep only moves $fake/now on.

# standIns FOLDER: the stand-ins in FOLDER/bin.
standIns() {
  local bin=$1/bin
  mkdir -p "$bin"
  cat >"$bin/litestream" <<'EOF'
#!/bin/sh
cmd=$1; shift
replica= generation= out=
while [ $# -gt 0 ]; do
  case $1 in
    -config) shift 2 ;;
    -replica) replica=$2; shift 2 ;;
    -generation) generation=$2; shift 2 ;;
    -o) out=$2; shift 2 ;;
    -*) shift ;;
    *) shift ;;
  esac
done
echo "$cmd $replica${generation:+ $generation}" >>"$fake/calls"
# The listing a restarted Litestream gives, once the first one has ended.
pick() {
  if [ -f "$fake/$1.after" ] && ! kill -0 "$(cat "$fake/mainpid")" 2>/dev/null; then cat "$fake/$1.after"
  else cat "$fake/$1" 2>/dev/null; fi
}
case $cmd in
  databases) cat "$fake/databases" ;;
  wal | snapshots)
    # As Litestream 0.3.13 does: the log on standard output, before the table's header, and
    # status 0.
    if [ -f "$fake/$replica.error" ]; then
      echo "time=2027-01-01T00:00:00Z level=ERROR msg=\"cannot determine generations\" db=/x replica=$replica error=\"$(cat "$fake/$replica.error")\""
    fi
    if [ "$cmd" = wal ]; then echo "replica  generation  index  offset  size  created"
    else echo "replica  generation  index  size  created"; fi
    [ ! -f "$fake/$replica.error" ] || exit 0
    pick "$replica.$cmd" ;;
  restore)
    if [ -f "$fake/$replica.restore-fails" ]; then
      echo "time=2027-01-01T00:00:00Z level=ERROR msg=\"failed to run\" error=\"$(cat "$fake/$replica.restore-fails")\"" >&2
      exit 1
    fi
    cp "$fake/$replica.db" "$out" ;;
  *) echo "the stand-in knows no $cmd" >&2; exit 1 ;;
esac
exit 0
EOF
  cat >"$bin/date" <<'EOF'
#!/bin/sh
[ "$*" = +%s ] || exec /bin/date "$@"
echo $(($(cat "$fake/now") / 10))
EOF
  cat >"$bin/sleep" <<'EOF'
#!/bin/sh
tenths=$(echo "$1" | awk '{ printf "%d", $1 * 10 }')
echo $(($(cat "$fake/now") + tenths)) >"$fake/now.tmp" && mv "$fake/now.tmp" "$fake/now"
EOF
  cat >"$bin/systemctl" <<'EOF'
#!/bin/sh
[ "$*" = "show -P MainPID litestream.service" ] || { echo "systemctl: the stand-in answers show -P MainPID only" >&2; exit 1; }
echo "show" >>"$fake/calls"
pid=$(cat "$fake/mainpid" 2>/dev/null || echo 0)
# Only a stand-in the test started is Litestream: a dead one's pid may name another process by now.
if [ "$pid" -gt 0 ] && [ "$(tr '\0' ' ' 2>/dev/null <"/proc/$pid/cmdline")" = "/bin/sleep 1000 " ]; then
  echo "$pid"
else
  cat "$fake/nextpid" 2>/dev/null || echo 0
fi
EOF
  chmod 0755 "$bin"/*
}

# setNow SECONDS: the stand-ins' clock.
setNow() { echo $(($1 * 10)) >"$fake/now"; }
