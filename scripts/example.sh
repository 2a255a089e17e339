#!/usr/bin/env bash
# Installs what is missing, builds quorvane and runs it on an example: three tokens for the
# buckets eu and us into a local SQLite file, then the list of stored hashes.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build --target quorvane
db=${DB:-example.db}
./build/src/quorvane new --db "$db" -c examples/invite-code.yaml -b eu,us -n 3
./build/src/quorvane list --db "$db"
