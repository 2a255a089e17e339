#!/usr/bin/env bash
# Builds the Debian package with the flags Debian builds its own packages with
# (cmake/debian-flags.cmake: dpkg-buildflags with all of its hardening; warnings are errors)
# and checks it with lintian: any error or warning fails, and so does a hardening tag (info
# ones among them) or an override that no longer matches. With --install (as root) installs it
# with apt-get, checks the installed command, its manual page and the bash, zsh and fish
# completion from the installed files, and removes it again. In CI (CI=true) a missing tool or
# privilege fails instead of skipping.
# Usage: scripts/package.sh [--install]
set -euo pipefail
cd "$(dirname "$0")/.."
fail() { echo "FAIL: $*" >&2; exit 1; }
skip() {
  [ "${CI:-}" = true ] && fail "$* (CI must run every step)"
  echo "skip: $*"
  exit 0
}
scripts/install-deps.sh
for tool in cmake cpack dpkg-buildflags dpkg-deb dpkg-shlibdeps lintian; do
  command -v "$tool" >/dev/null || fail "$tool is needed to build and check the package"
done
cmake -C cmake/debian-flags.cmake -S . -B build-pkg -G Ninja -DBUILD_TESTING=OFF \
  -DQUORVANE_WERROR=ON >/dev/null
cmake --build build-pkg
(cd build-pkg && rm -f quorvane_*.deb && cpack -G DEB >/dev/null)
deb=$(ls "$PWD"/build-pkg/quorvane_*.deb)
echo "package: $deb"
dpkg-deb -f "$deb" Depends Recommends
# Other info tags are shown but pass; lintian warns when run as root, which is not about the
# package.
tags=$(lintian --fail-on error,warning --display-info "$deb" \
  2> >(grep -v '^running with root privileges' >&2)) || { printf '%s\n' "$tags"; fail "lintian"; }
[ -z "$tags" ] || printf '%s\n' "$tags"
if grep -qE ' (hardening-[a-z-]+|unused-override|mismatched-override) ' <<<"$tags"; then
  fail "lintian reports a hardening tag or an override that matches nothing (above)"
fi
echo "package: lintian reports no error, no warning and no hardening tag"

[ "${1:-}" = --install ] || exit 0
[ "$(id -u)" -eq 0 ] || skip "installing the package needs root"
dpkg -s quorvane >/dev/null 2>&1 && skip "a quorvane package is installed here already; leaving it alone"
DEBIAN_FRONTEND=noninteractive apt-get install -y "$deb" >/dev/null
trap 'DEBIAN_FRONTEND=noninteractive apt-get purge -y quorvane >/dev/null' EXIT
dpkg -s quorvane | grep -qx 'Status: install ok installed' || fail "the package did not install"

/usr/bin/quorvane --help | head -n 1 \
  | grep -qx 'A simple cli tool to manage invite tokens for TESSIVO VPN' || fail "quorvane does not run"
page=$(MANWIDTH=100 MANPAGER=cat man quorvane 2>&1) || fail "man quorvane: $page"
grep -q 'quorvane - manage the invite tokens of a VPN service' <<<"$page" \
  || fail "man quorvane does not show the page: $page"
for f in invite-code.yaml litestream.yml refresh-replica.sh; do
  [ -f "/usr/share/doc/quorvane/examples/$f" ] || fail "the example $f is not installed"
  grep -qF "/usr/share/doc/quorvane/examples/$f" <<<"$page" || fail "the manual page does not name $f"
done
[ -x /usr/share/doc/quorvane/examples/refresh-replica.sh ] || fail "refresh-replica.sh is not executable"

# bash: bash-completion loads the installed file on demand.
got=$(bash --norc --noprofile -c '
  source /usr/share/bash-completion/bash_completion
  __load_completion quorvane || { echo "bash-completion did not load quorvane"; exit 1; }
  func=$(complete -p quorvane | sed -n "s/.*-F \([^ ]*\).*/\1/p")
  COMP_WORDS=(quorvane de); COMP_CWORD=1; COMP_LINE="quorvane de"; COMP_POINT=${#COMP_LINE}
  "$func" quorvane de quorvane
  printf "%s\n" "${COMPREPLY[@]}"')
{ grep -qx delete <<<"$got" && grep -qx delete-all <<<"$got"; } || fail "bash did not complete: $got"
# zsh: compinit with zsh's own fpath, nothing sourced by hand.
zsh -f tests/install/zsh_complete.zsh || fail "zsh did not complete from the installed file"
# fish: the vendor directory is on fish's own completion path.
fishHome=$(mktemp -d)
got=$(HOME=$fishHome fish -c "complete -C 'quorvane de'")
rm -rf "$fishHome"
{ cut -f1 <<<"$got" | grep -qx delete && cut -f1 <<<"$got" | grep -qx delete-all; } \
  || fail "fish did not complete: $got"
echo "package: installed; ran quorvane, man quorvane, bash, zsh and fish completion; removed"
