#!/usr/bin/env bash
# Installs the build into a temporary prefix and checks what lands there: the binary, the
# manual page (rendering without warnings) and the completion files, loaded in real shells.
# Usage: install_test.sh <build-dir>
set -euo pipefail
build=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >/dev/null
for f in bin/quorvane share/man/man1/quorvane.1 share/bash-completion/completions/quorvane \
         share/zsh/vendor-completions/_quorvane share/fish/vendor_completions.d/quorvane.fish; do
  [ -f "$prefix/$f" ] || fail "missing $f"
done
"$prefix/bin/quorvane" --help | head -n 1 | grep -qx 'A simple cli tool to manage invite tokens for TESSIVO VPN' \
  || fail "the installed binary does not run"

if command -v groff >/dev/null; then
  warnings=$(groff -man -Tutf8 -ww -z "$prefix/share/man/man1/quorvane.1" 2>&1)
  [ -z "$warnings" ] || fail "groff warns: $warnings"
  grep -q '@PROJECT_VERSION@' "$prefix/share/man/man1/quorvane.1" && fail "version not filled in"
else
  echo "skip: groff is not installed, the manual page is not rendered"
fi

export PATH="$prefix/bin:$PATH"
if command -v bash >/dev/null; then
  got=$(bash --norc --noprofile -c '
    source "$1"
    func=$(complete -p quorvane | sed -n "s/.*-F \([^ ]*\).*/\1/p")
    [ -n "$func" ] || { echo "no completion function"; exit 1; }
    COMP_WORDS=(quorvane de); COMP_CWORD=1; COMP_LINE="quorvane de"; COMP_POINT=${#COMP_LINE}
    "$func" quorvane de quorvane
    printf "%s\n" "${COMPREPLY[@]}"' _ "$prefix/share/bash-completion/completions/quorvane")
  printf '%s\n' "$got" | grep -qx 'delete' || fail "bash did not complete delete: $got"
  printf '%s\n' "$got" | grep -qx 'delete-all' || fail "bash did not complete delete-all: $got"
else
  echo "skip: bash is not installed"
fi

if command -v fish >/dev/null; then
  got=$(fish --no-config -c "source '$prefix/share/fish/vendor_completions.d/quorvane.fish'; complete -C 'quorvane de'")
  printf '%s\n' "$got" | cut -f1 | grep -qx 'delete' || fail "fish did not complete delete: $got"
  printf '%s\n' "$got" | cut -f1 | grep -qx 'delete-all' || fail "fish did not complete delete-all: $got"
else
  echo "skip: fish is not installed"
fi
echo "install: ok"
