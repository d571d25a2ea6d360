#!/usr/bin/env bash
# Lists the mutual includes of the tree: two files (a header and its .cpp
# count as one file, "folder/name") each of which includes the other, directly
# or through its .cpp. Only quoted includes that name a file of the tree
# count. Prints each pair as "a <-> b" and exits 1 when one is not on the
# allow-list (scripts/include_cycles.allowed); an entry there that no longer
# holds fails too, so the list only shrinks. A longer loop (a -> b -> c -> a)
# fails as well, with the files tsort names in it.
#
# Usage: scripts/check_include_cycles.sh [root] [folder...]
#        (default: the repository, every folder)
set -euo pipefail
root=${1:-"$(dirname "$0")/.."}
[ $# -gt 0 ] && shift
cd "$root"

# Known pairs, left for the owners of their folders to break: one "a <-> b"
# a line in scripts/include_cycles.allowed of the tree checked.
allowed=""
if [ -f scripts/include_cycles.allowed ]; then
  allowed=$(grep -v '^[[:space:]]*\(#\|$\)' scripts/include_cycles.allowed || true)
fi

folders=("$@")
[ ${#folders[@]} -gt 0 ] || folders=(.)
files=$(find "${folders[@]}" \( -path ./build -o -path ./.git -o -path '*/build' \) -prune \
  -o -type f \( -name '*.h' -o -name '*.cpp' \) -print | sed 's|^\./||' | LC_ALL=C sort)

# "from to" for each file that includes another.
edges=$(awk '
  function unit(path) { sub(/\.(h|cpp)$/, "", path); return path }
  {
    file = $0; from = unit(file)
    while ((getline line < file) > 0) {
      if (line !~ /^[ \t]*#[ \t]*include[ \t]*"/) continue
      inc = line
      sub(/^[ \t]*#[ \t]*include[ \t]*"/, "", inc)
      sub(/".*$/, "", inc)
      if ((getline probe < inc) < 0) continue  # not a file of the tree
      close(inc)
      to = unit(inc)
      if (to != from) print from, to
    }
    close(file)
  }
' <<<"$files" | LC_ALL=C sort -u)

pairs=$(awk '
  { uses[$1, $2] = 1 }
  END {
    for (key in uses) {
      split(key, ab, SUBSEP)
      if (ab[1] < ab[2] && ((ab[2], ab[1]) in uses)) print ab[1] " <-> " ab[2]
    }
  }
' <<<"$edges" | LC_ALL=C sort)

bad=0
while IFS= read -r pair; do
  [ -n "$pair" ] || continue
  if grep -qxF -- "$pair" <<<"$allowed"; then
    echo "$pair (allowed)"
  else
    echo "$pair"
    bad=1
  fi
done <<<"$pairs"
# Loops of three files or more: tsort names one loop's files when the graph
# has any. Mutual pairs are reported above, so their edges are left out.
longer=$(awk -v pairs="$pairs" '
  BEGIN {
    n = split(pairs, lines, "\n")
    for (i = 1; i <= n; i++) {
      split(lines[i], ab, " <-> ")
      mutual[ab[1], ab[2]] = 1
      mutual[ab[2], ab[1]] = 1
    }
  }
  !(($1, $2) in mutual)
' <<<"$edges" | tsort 2>&1 >/dev/null | sed -n 's/^tsort: //p' | grep -v 'input contains a loop' || true)
if [ -n "$longer" ]; then
  echo "a loop of includes through: $(tr '\n' ' ' <<<"$longer")"
  bad=1
fi
# A stale entry is only judged on a whole-tree run.
if [ $# -eq 0 ]; then
  while IFS= read -r entry; do
    [ -n "$entry" ] || continue
    if ! grep -qxF -- "$entry" <<<"$pairs"; then
      echo "$entry: on the allow-list but no longer mutual; remove it"
      bad=1
    fi
  done <<<"$allowed"
fi
exit $bad
