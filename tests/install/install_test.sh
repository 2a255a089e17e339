#!/usr/bin/env bash
# Installs the build twice into a scratch root (DESTDIR), once with the prefix /usr (the layout
# of the Debian package) and once with /usr/local, and checks what lands there: the binary, the
# compressed manual page (rendering without warnings), the documents, and the completion files,
# each loaded in its real shell from where that shell looks for it.
# Usage: install_test.sh <build-dir>
set -euo pipefail
build=$1
here=$(cd "$(dirname "$0")" && pwd)
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
# A tool that is missing makes a check skip, and say so; in CI it fails the test instead.
skip() {
  [ "${CI:-}" = true ] && fail "$* (CI must run every check)"
  echo "skip: $*"
}

check_layout() {
  local prefix=$1 zshDir=$2
  local dest=$root$prefix
  DESTDIR=$root cmake --install "$build" --prefix "$prefix" >/dev/null
  local f
  for f in bin/quorvane share/man/man1/quorvane.1.gz share/bash-completion/completions/quorvane \
           "$zshDir/_quorvane" share/fish/vendor_completions.d/quorvane.fish \
           share/doc/quorvane/changelog.gz share/doc/quorvane/copyright \
           share/doc/quorvane/examples/invite-code.yaml share/doc/quorvane/examples/litestream.yml \
           share/doc/quorvane/examples/refresh-replica.sh; do
    [ -f "$dest/$f" ] || fail "$prefix: missing $f"
  done
  # The zsh function lies in one place only.
  local found
  found=$(cd "$dest/share/zsh" && find . -name _quorvane)
  [ "$found" = "./${zshDir#share/zsh/}/_quorvane" ] || fail "$prefix: zsh function at $found"
  "$dest/bin/quorvane" --help | head -n 1 \
    | grep -qx 'A simple cli tool to manage invite tokens for TESSIVO VPN' \
    || fail "$prefix: the installed binary does not run"
  for f in examples/invite-code.yaml examples/litestream.yml ops/refresh-replica.sh \
           ops/replica-watchdog.sh ops/heartbeat.sh ops/litestream-replicas.sh ops/systemd/litestream.service \
           ops/systemd/quorvane-heartbeat.service ops/systemd/quorvane-heartbeat.timer \
           ops/systemd/quorvane-watchdog.service ops/systemd/quorvane-watchdog.timer \
           ops/systemd/quorvane-refresh.service ops/systemd/quorvane-refresh.timer \
           examples/litestream-s3.yml ops/systemd/s3-keys.conf; do
    cmp -s "$dest/share/doc/quorvane/examples/${f##*/}" "$here/../../$f" \
      || fail "$prefix: the installed ${f##*/} differs from $f"
  done
  [ "$(stat -c %a "$dest/share/doc/quorvane/examples/refresh-replica.sh")" = 755 ] \
    || fail "$prefix: refresh-replica.sh is not installed executable"
  [ "$(stat -c %a "$dest/share/doc/quorvane/examples/litestream.yml")" = 644 ] \
    || fail "$prefix: litestream.yml is not installed with mode 644"
  gzip -t "$dest/share/man/man1/quorvane.1.gz" "$dest/share/doc/quorvane/changelog.gz" \
    || fail "$prefix: a compressed file is broken"

  # The README's Install section names every file installed into examples/, and nothing there
  # that is not installed: a reader copies the units and scripts from that list.
  local named installed
  # shellcheck disable=SC2016 # the backquotes of Markdown, not a command
  named=$(sed -n '/^## Install$/,/^## /p' "$here/../../README.md" | grep -o '`[^`/ ]*`' | tr -d '`' \
    | grep -E '\.(yaml|yml|sh|service|timer|conf)$' | sort -u)
  installed=$(cd "$dest/share/doc/quorvane/examples" && find . -type f -printf '%P\n' | sort)
  [ -n "$installed" ] || fail "$prefix: nothing is installed in share/doc/quorvane/examples"
  [ "$named" = "$installed" ] || fail "$prefix: README's Install names other examples than are installed:
$(diff <(printf '%s\n' "$named") <(printf '%s\n' "$installed") | grep '^[<>]')"

  if command -v groff >/dev/null; then
    local page warnings
    page=$(gzip -dc "$dest/share/man/man1/quorvane.1.gz")
    warnings=$(printf '%s\n' "$page" | groff -man -Tutf8 -ww -z 2>&1)
    [ -z "$warnings" ] || fail "groff warns: $warnings"
    grep -q '@PROJECT_VERSION@' <<<"$page" && fail "version not filled in"
    for f in 'invite\-code.yaml' litestream.yml 'refresh\-replica.sh'; do
      grep -qF "/usr/share/doc/quorvane/examples/$f" <<<"$page" \
        || fail "the manual page does not name the installed example $f"
    done
  else
    skip "groff is not installed, the manual page is not rendered"
  fi

  if command -v bash >/dev/null; then
    local got
    got=$(PATH="$dest/bin:$PATH" bash --norc --noprofile -c '
      source "$1"
      func=$(complete -p quorvane | sed -n "s/.*-F \([^ ]*\).*/\1/p")
      [ -n "$func" ] || { echo "no completion function"; exit 1; }
      COMP_WORDS=(quorvane de); COMP_CWORD=1; COMP_LINE="quorvane de"; COMP_POINT=${#COMP_LINE}
      "$func" quorvane de quorvane
      printf "%s\n" "${COMPREPLY[@]}"' _ "$dest/share/bash-completion/completions/quorvane")
    printf '%s\n' "$got" | grep -qx 'delete' || fail "bash did not complete delete: $got"
    printf '%s\n' "$got" | grep -qx 'delete-all' || fail "bash did not complete delete-all: $got"
  else
    skip "bash is not installed"
  fi

  if command -v zsh >/dev/null; then
    PATH="$dest/bin:$PATH" zsh -f "$here/zsh_complete.zsh" "$dest/$zshDir" "$prefix/$zshDir" \
      || fail "$prefix: zsh did not complete from $prefix/$zshDir"
  else
    skip "zsh is not installed"
  fi

  if command -v fish >/dev/null; then
    # fish finds the file by itself in <dir>/fish/vendor_completions.d for each <dir> of
    # XDG_DATA_DIRS, as README.md tells a /usr/local install to set it; a fresh HOME keeps the
    # user's own completions out.
    local got
    mkdir -p "$root/home"
    got=$(env -u XDG_CONFIG_HOME -u XDG_DATA_HOME HOME="$root/home" XDG_DATA_DIRS="$dest/share" \
      PATH="$dest/bin:$PATH" fish -c "complete -C 'quorvane de'")
    printf '%s\n' "$got" | cut -f1 | grep -qx 'delete' || fail "fish did not complete delete: $got"
    printf '%s\n' "$got" | cut -f1 | grep -qx 'delete-all' || fail "fish did not complete delete-all: $got"
  else
    skip "fish is not installed"
  fi
  echo "install with prefix $prefix: ok (zsh function in $zshDir)"
}

# Debian's zsh reads packaged functions from vendor-completions; under any other prefix zsh
# looks in share/zsh/site-functions.
check_layout /usr share/zsh/vendor-completions
check_layout /usr/local share/zsh/site-functions
echo "install: ok"
