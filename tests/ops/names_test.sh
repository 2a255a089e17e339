#!/usr/bin/env bash
# The replica names the operations scripts take from the pinned Litestream itself
# (`litestream databases`), for the configurations an operator writes: block and flow style,
# a replica with a url: only, several databases, names Litestream reads but the scripts cannot
# pass on. Skips (77) when the pinned Litestream cannot be fetched, except in CI.
# Usage: names_test.sh <source tree> <folder for the pinned Litestream>
set -euo pipefail
src=$(realpath "$1")
skip() {
  [ "${CI:-}" != true ] || { echo "FAIL: $* (CI=true: nothing is skipped)" >&2; exit 1; }
  echo "SKIP: $*" >&2
  exit 77
}
litestream=$("$src/scripts/litestream.sh" "$2" 2>/dev/null) || skip "the pinned Litestream could not be fetched (scripts/litestream.sh)"
work=$(mktemp -d)
trap 'rm -rf -- "$work"' EXIT
failures=0
# shellcheck source=ops/litestream-replicas.sh
. "$src/ops/litestream-replicas.sh"

# Each row: NAME | CONFIGURATION (\n for a line break; NONE: no file) | DB | STATUS | NAMES OR CAUSE ($c for the
# configuration's path).
while IFS='|' read -r name yaml db status want; do
  [ -n "$name" ] || continue
  c=$work/$(echo "$name" | tr ' ' '-').yml
  if [ "$yaml" = NONE ]; then c=$work/no-such-file.yml; else printf '%b\n' "$yaml" >"$c"; fi
  rm -f "$work/cause"
  got=$(replicaNames "$c" "$db" | paste -sd ' ' -) && code=0 || code=$?
  [ "$code" = 0 ] || got=$(replicaCause)
  expected=$(eval "echo \"$want\"")
  if [ "$code" != "$status" ] || [ "$got" != "$expected" ]; then
    echo "FAIL: $name: status $code, \"$got\"; not $status, \"$expected\"" >&2
    failures=$((failures + 1))
  fi
done <<'EOF2'
block style|dbs:\n  - path: /srv/q/tokens.db\n    replicas:\n      - name: file\n        type: file\n        path: /srv/r\n      - name: sftp\n        type: sftp\n        host: b:22\n        user: u\n        path: /p|/srv/q/tokens.db|0|file sftp
flow style|{dbs: [{path: /srv/q/tokens.db, replicas: [{name: file, type: file, path: /srv/r}, {name: sftp, type: sftp, host: "b:22", user: u, path: /p}]}]}|/srv/q/tokens.db|0|file sftp
a replica given as a url only|dbs:\n  - path: /srv/q/tokens.db\n    replicas:\n      - url: file:///srv/r\n      - name: far\n        url: sftp://u@b:22/p|/srv/q/tokens.db|0|file far
comments and quotes|# the primary\ndbs:\n  - path: "/srv/q/tokens.db" # quoted\n    replicas:\n      - name: 'file' # quoted too\n        type: file\n        path: /srv/r|/srv/q/tokens.db|0|file
the database among several|dbs:\n  - path: /srv/q/tokens.db-old\n    replicas:\n      - {name: old, type: file, path: /srv/o}\n  - path: /srv/q/tokens.db\n    replicas:\n      - {name: new, type: file, path: /srv/n}\n  - path: /srv/q/a\n    replicas:\n      - {name: a, type: file, path: /srv/a}|/srv/q/tokens.db|0|new
a database not in the file|dbs:\n  - path: /srv/q/other.db\n    replicas:\n      - {name: file, type: file, path: /srv/r}|/srv/q/tokens.db|1|$c names no replica of /srv/q/tokens.db
two replicas called alike|dbs:\n  - path: /srv/q/tokens.db\n    replicas:\n      - {type: file, path: /srv/r}\n      - {url: file:///srv/s}|/srv/q/tokens.db|1|two replicas of /srv/q/tokens.db in $c are called file (give each a name: of its own)
a name with a blank|dbs:\n  - path: /srv/q/tokens.db\n    replicas:\n      - {name: "my file", type: file, path: /srv/r}|/srv/q/tokens.db|1|a replica of /srv/q/tokens.db in $c has a name with a blank or no name
no such file|NONE|/srv/q/tokens.db|1|litestream databases: config file not found: $work/no-such-file.yml
EOF2
((failures == 0)) || { echo "names_test: $failures failures" >&2; exit 1; }
echo "names_test: passed"
