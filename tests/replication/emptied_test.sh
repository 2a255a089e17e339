#!/usr/bin/env bash
# shellcheck disable=SC2015 # "A && B || fail": it fails when either does not hold
# The file replica's folder emptied behind Litestream's back with no write in between: no
# error from Litestream but at validation, no restore works; the watchdog sees it and mends it
# (lib.sh: emptied). Prints what a restart of Litestream alone does to such a replica.
# Usage: emptied_test.sh <quorvane binary> <source folder> <build folder> [Litestream binary]
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "$(dirname "$0")/lib.sh" "$@"
start_sshd
make_config
make_units
start_supervised
q new --db "$db" -c "$params" -b first -n 2 >/dev/null
(run_unit "$work/units/quorvane-heartbeat.service") || fail "the first beat failed"
start_heartbeat
caught_up file 10
caught_up sftp 10
empty_folder() { find "$work/replica-file" -mindepth 1 -delete; }
emptied file empty_folder
emptied_restarted file empty_folder
stop_supervised
echo "emptied: ok"
