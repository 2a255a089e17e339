#!/usr/bin/env bash
# Every relative link in README.md and docs/*.md reaches a file of the tree, and a link to
# #section reaches a heading of that file (its anchor as GitHub makes it: lower case, no
# punctuation but - and _, spaces as -). Moving a section between documents breaks links
# that nothing else would notice.
# Usage: links_test.sh <source tree>
set -euo pipefail
tree=$(realpath "$1")
fail=0

# anchors FILE: the anchor of each heading in FILE, one a line; headings inside indented or
# fenced code are not headings.
anchors() {
  awk '/^```/ { fenced = !fenced; next } !fenced && /^#+ / { sub(/^#+ /, ""); print }' "$1" \
    | tr '[:upper:]' '[:lower:]' | sed -e 's/[^a-z0-9 _-]//g' -e 's/ /-/g'
}

# links FILE: the target of each link in FILE as Markdown writes them, ](target), outside
# code spans.
links() {
  # shellcheck disable=SC2016 # the backquotes of Markdown, not a command
  sed -e 's/`[^`]*`//g' "$1" | grep -o '](\([^)]*\))' | sed -e 's/^](//' -e 's/)$//'
}

checked=0
for doc in "$tree/README.md" "$tree"/docs/*.md; do
  dir=$(dirname "$doc")
  while IFS= read -r target; do
    checked=$((checked + 1))
    case $target in
      http://* | https://* | mailto:*) continue ;;
    esac
    path=${target%%#*}
    anchor=
    [ "$path" = "$target" ] || anchor=${target#*#}
    file=$doc
    [ -z "$path" ] || file=$dir/$path
    if [ ! -e "$file" ]; then
      echo "FAIL: ${doc#"$tree"/}: the link $target reaches no file" >&2
      fail=1
    elif [ -n "$anchor" ] && ! anchors "$file" | grep -qxF "$anchor"; then
      echo "FAIL: ${doc#"$tree"/}: the link $target reaches no heading of ${file#"$tree"/}" >&2
      fail=1
    fi
  done < <(links "$doc")
done
[ "$checked" -gt 0 ] || { echo "FAIL: no link found in README.md or docs/" >&2; exit 1; }
[ "$fail" = 0 ] || exit 1
echo "links: $checked links, each reaches its file and heading"
