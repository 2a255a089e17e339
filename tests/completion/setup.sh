# shellcheck shell=bash
# The common start of the bash and fish completion tests, sourced with the shell's name: a
# scratch directory of files to complete, and that shell's completion scripts (with and
# without descriptions) beside it, as with.<shell> and without.<shell>.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The scripts lie beside the directory whose file names are completed.
mkdir "$work/files"
cd "$work/files" || exit 1
touch alpha.db beta.yaml
mkdir sub
quorvane completion "$1" >"../with.$1" || { echo "FAIL: completion $1"; exit 1; }
quorvane completion "$1" --no-descriptions >"../without.$1" || exit 1
# Counted by the sourcing test.
export passed=0 failed=0
