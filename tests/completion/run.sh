#!/bin/sh
# Runs the completion test of one shell. Usage: run.sh <bash|zsh|fish> <quorvane binary>
shell=$1
binary=$2
here=$(cd "$(dirname "$0")" && pwd)
if ! command -v "$shell" >/dev/null 2>&1; then
  echo "skip: $shell is not installed, so its completion script is not tried"
  exit 77
fi
PATH=$(cd "$(dirname "$binary")" && pwd):$PATH
export PATH
case $shell in
  bash) exec bash --norc --noprofile "$here/bash_test.sh" ;;
  zsh) exec zsh -f "$here/zsh_test.zsh" ;;
  fish) exec bash --norc --noprofile "$here/fish_test.sh" ;;
esac
echo "unknown shell $shell" >&2
exit 2
