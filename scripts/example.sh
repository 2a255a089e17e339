#!/usr/bin/env bash
# Installs what is missing, builds quorvane and runs it on an example.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build --target quorvane
./build/src/quorvane --help
