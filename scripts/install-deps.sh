#!/usr/bin/env bash
# Installs the Debian packages that building, testing and completing need, when missing.
# Usage: scripts/install-deps.sh [--build] [--list]
#   --build  only what building and running the tool need (toolchain and libraries)
#   --list   print the packages, one a line, and stop (all of them unless --build is given)
# As root it runs apt-get itself, otherwise through sudo; with neither it prints the one
# apt-get command to run and fails.
set -euo pipefail

build=(
  g++ cmake ninja-build pkg-config       # toolchain
  libsqlite3-dev libyaml-dev nettle-dev libutf8proc-dev   # the libraries quorvane links
)
packages=("${build[@]}"
  libgtest-dev                           # unit and end-to-end tests
  libssl-dev                             # the tests' own hash of a token; the benchmark floor
  bash zsh fish                          # shells the completion tests run in
  clang-19 libclang-rt-19-dev            # libFuzzer targets (clang 14 lacks std::expected)
  groff man-db                           # rendering the manual page
  dpkg-dev file                          # the Debian package (dependencies read off the binary)
  lintian                                # checking the Debian package
  bash-completion                        # loading the packaged bash completion on demand
  clang-format-14 git                    # the format check over the tracked sources
  shellcheck                             # the same check over the shell scripts
  jq                                     # the scripting examples of README.md, tried in tests
  util-linux                             # unshare, mount and setpriv: the read-only replica, the units' sandbox
  bc                                     # bench/nodes.sh's sums of seconds
  nodejs                                 # npm, which fetches the pinned Litestream
  openssh-server openssh-client          # the SFTP replica of the replication test
  sqlite3                                # integrity checks of the replicated copies
  systemd                                # systemd-analyze verify of the shipped units
  iproute2                               # the loopback of each replication case's own network
  ceph-mon ceph-osd radosgw ceph-common  # a throwaway S3 store (Ceph's gateway) for the S3 replica
  curl                                   # the signed S3 requests that make and remove its buckets
)
# Debian's nodejs comes without npm, which is a package of its own there; a nodejs that ships
# npm itself (and conflicts with Debian's npm) is left as it is.
command -v npm >/dev/null || packages+=(npm)

list=false
for arg in "$@"; do
  case $arg in
    --build) packages=("${build[@]}") ;;
    --list) list=true ;;
    *) echo "usage: scripts/install-deps.sh [--build] [--list]" >&2; exit 2 ;;
  esac
done
if $list; then
  printf '%s\n' "${packages[@]}"
  exit 0
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null; then
    echo "install-deps: no root and no sudo to install with; as root, run: apt-get update && apt-get install -y ${missing[*]}" >&2
    exit 1
  fi
  sudo=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update
"${sudo[@]}" apt-get install -y "${missing[@]}"
