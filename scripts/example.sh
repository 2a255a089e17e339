#!/usr/bin/env bash
# Installs what building and running need when it is missing (not the test tools), builds
# quorvane alone in build/ and runs it on an example: three tokens for the buckets eu and us
# into example.db in the clone, then the list of stored hashes. The file is always example.db:
# a DB in the environment, which may name a live store, is ignored.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --build
cmake -S . -B build -G Ninja -DBUILD_TESTING=OFF >/dev/null
cmake --build build --target quorvane
db=example.db
./build/src/quorvane new --db "$db" -c examples/invite-code.yaml -b eu,us -n 3
./build/src/quorvane list --db "$db"
