#!/usr/bin/env bash
# Builds the Debian package from a release build; with --install (as root) installs it with
# apt-get, checks the installed command, and removes it again.
# Usage: scripts/package.sh [--install]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build-pkg -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build build-pkg
(cd build-pkg && rm -f quorvane_*.deb && cpack -G DEB >/dev/null)
deb=$(ls "$PWD"/build-pkg/quorvane_*.deb)
echo "package: $deb"
dpkg-deb -f "$deb" Depends
[ "${1:-}" = --install ] || exit 0
if [ "$(id -u)" -ne 0 ]; then
  echo "skip: installing the package needs root"
  exit 0
fi
if dpkg -s quorvane >/dev/null 2>&1; then
  echo "skip: a quorvane package is installed here already; leaving it alone"
  exit 0
fi
DEBIAN_FRONTEND=noninteractive apt-get install -y "$deb" >/dev/null
trap 'DEBIAN_FRONTEND=noninteractive apt-get remove -y quorvane >/dev/null' EXIT
/usr/bin/quorvane --help | head -n 1 | grep -qx 'A simple cli tool to manage invite tokens for TESSIVO VPN'
man -w quorvane >/dev/null
[ -f /usr/share/bash-completion/completions/quorvane ]
echo "package: installed, ran quorvane --help, removed"
