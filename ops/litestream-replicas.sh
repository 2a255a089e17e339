# shellcheck shell=sh disable=SC2154 # $litestream and $work are the sourcing script's
# Sourced by refresh-replica.sh and replica-watchdog.sh (from their own folder): what Litestream
# itself reads of its configuration and of its replicas, so that every kind of replica it
# knows (a folder, SFTP, object storage) is handled alike. $litestream names the program and
# $work a scratch folder. A function that fails writes its cause, one line, to $work/cause
# (it runs in a command substitution, whose variables die with it): replicaCause prints it.

replicaCause() { cat "$work/cause" 2>/dev/null || echo "no cause given"; }

# lastError FILE: the cause in Litestream's last line at error level in FILE (its error="..."
# field when there is one), or FILE's last non-blank line; at most 200 characters. An error of
# the S3 client goes on over a second line ("caused by: ..."), which Litestream writes as \n
# (and sh's echo would print as a line feed) or as a line of its own: both are joined here
# with a blank, so that the cause stays one line.
lastError() {
  sed 's/\\n/ /g' "$1" |
    awk 'NR > 1 && /^caused by: / { line = line " " $0; next } NR > 1 { print line } { line = $0 } END { if (NR) print line }' \
      >"$1.joined"
  sed -n -e '/level=ERROR\| ERROR /!d' -e 's/.* error="\(.*\)"$/\1/' -e p "$1.joined" | tail -n 1 | cut -c1-200 |
    grep . || grep -v '^[[:space:]]*$' "$1.joined" | tail -n 1 | cut -c1-200
}

# replicaNames CONFIG DB: the names of DB's replicas, one a line, as `litestream databases`
# reads CONFIG (block or flow style; a replica without a name is called by its type). A name
# holds no comma and no blank: Litestream's table joins the names with commas.
replicaNames() {
  if ! "$litestream" databases -config "$1" >"$work/databases" 2>&1; then
    echo "litestream databases: $(lastError "$work/databases")" >"$work/cause"
    return 1
  fi
  # The table's columns are padded with blanks: the replicas start where the header's
  # "replicas" does, on every line.
  if ! awk -v want="$2" '
         / level=/ { next }
         !col && $1 == "path" && $2 == "replicas" { col = index($0, "replicas"); next }
         !col { next }
         { path = substr($0, 1, col - 1); sub(/ +$/, "", path) }
         path == want { found = 1; n = split(substr($0, col), names, ","); for (i = 1; i <= n; i++) print names[i] }
         END { if (!found) exit 3 }' "$work/databases" >"$work/names"; then
    echo "$1 names no replica of $2" >"$work/cause"
    return 1
  fi
  dup=$(sort "$work/names" | uniq -d | head -n 1)
  if [ -n "$dup" ]; then
    echo "two replicas of $2 in $1 are called $dup (give each a name: of its own)" >"$work/cause"
    return 1
  fi
  if grep -q '[[:space:]]' "$work/names" || grep -qx '' "$work/names"; then
    echo "a replica of $2 in $1 has a name with a blank or no name" >"$work/cause"
    return 1
  fi
  cat "$work/names"
}

# chosenReplicas CONFIG DB [NAME...]: the replicas a run uses, one a line: each NAME given,
# which must be one of DB's replicas in CONFIG, or all of them when none is given.
chosenReplicas() {
  known=$(replicaNames "$1" "$2") || return 1
  if [ $# -eq 2 ]; then
    printf '%s\n' "$known"
    return 0
  fi
  config=$1 db=$2
  shift 2
  for replica in "$@"; do
    if ! printf '%s\n' "$known" | grep -qxF -- "$replica"; then
      echo "replica $replica is not in $config for $db (it has $(printf '%s\n' "$known" | paste -sd ' ' -))" >"$work/cause"
      return 1
    fi
  done
  printf '%s\n' "$@"
}

# listTable WHAT CONFIG NAME DB: `litestream WHAT` for replica NAME of DB, into $work/NAME.WHAT.
# Litestream logs to standard output, between the table's lines: both streams go to one file,
# and the table is what is neither a log line nor its header. It reports a replica it cannot
# reach at error level and still ends with status 0: such a line fails here too.
listTable() {
  if ! timeout -k 5 30 "$litestream" "$1" -config "$2" -replica "$3" "$4" >"$work/$3.$1" 2>&1 ||
     grep -q 'level=ERROR' "$work/$3.$1"; then
    cause=$(lastError "$work/$3.$1")
    echo "${cause:-litestream $1 failed}" >"$work/cause"
    return 1
  fi
}

# replicaPosition CONFIG NAME DB: the newest position replica NAME holds, as `litestream wal`
# lists it without restoring anything: "GENERATION INDEX OFFSET TIME", the generation being
# the one a restore takes (its newest segment is the newest), INDEX and OFFSET those of its
# newest WAL segment, TIME when that segment was written (the replica's clock, RFC 3339).
# Prints nothing for a replica that holds no backup. Litestream reports a replica it cannot
# reach at error level and still ends with status 0: such a line makes it fail here.
replicaPosition() {
  listTable wal "$1" "$2" "$3" || return 1
  # Columns from the end: replica generation index offset size created.
  awk '/ level=/ || ($1 == "replica" && $2 == "generation") { next }
       NF >= 6 {
         g = $(NF - 4); i = $(NF - 3) + 0; o = $(NF - 2) + 0; t = $NF
         if (!(g in time) || t > time[g]) time[g] = t
         if (!(g in index_) || i > index_[g] || (i == index_[g] && o > offset[g])) { index_[g] = i; offset[g] = o }
       }
       END {
         for (g in time) if (best == "" || time[g] > time[best]) best = g
         if (best != "") print best, index_[best], offset[best], time[best]
       }' "$work/$2.wal"
}

# replicaSnapshots CONFIG NAME DB: a line that changes whenever a snapshot on replica NAME
# appears or grows (an upload under way), as `litestream snapshots` lists them.
replicaSnapshots() {
  listTable snapshots "$1" "$2" "$3" || return 1
  awk '/ level=/ || ($1 == "replica" && $2 == "generation") { next }
       NF >= 5 { n++; size += $(NF - 1); last = $(NF - 3) "/" $(NF - 2) }
       END { printf "%d/%d/%s\n", n, size, last }' "$work/$2.snapshots"
}
