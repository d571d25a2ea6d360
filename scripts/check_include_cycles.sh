#!/usr/bin/env bash
# Lists the mutual includes of the tree: two files (a header and its .cpp
# count as one file, "folder/name") each of which includes the other, directly
# or through its .cpp. Only quoted includes that name a file of the tree
# count. Prints each pair as "a <-> b" and exits 1 when one is not on the
# allow-list below; an allow-list entry that no longer holds fails too, so the
# list only shrinks.
#
# Usage: scripts/check_include_cycles.sh [root] [folder...]
#        (default: the repository, every folder)
set -euo pipefail
root=${1:-"$(dirname "$0")/.."}
[ $# -gt 0 ] && shift
cd "$root"

# Pairs outside message/ that are known and left to their owners to break;
# each line "a <-> b" as printed. Remove a line when its pair is gone.
allowed=$(cat <<'ALLOWED'
ALLOWED
)

folders=("$@")
[ ${#folders[@]} -gt 0 ] || folders=(.)
files=$(find "${folders[@]}" \( -path ./build -o -path ./.git -o -path '*/build' \) -prune \
  -o -type f \( -name '*.h' -o -name '*.cpp' \) -print | sed 's|^\./||' | LC_ALL=C sort)

pairs=$(awk '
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
      if (to != from) uses[from, to] = 1
    }
    close(file)
  }
  END {
    for (key in uses) {
      split(key, ab, SUBSEP)
      if (ab[1] < ab[2] && ((ab[2], ab[1]) in uses)) print ab[1] " <-> " ab[2]
    }
  }
' <<<"$files" | LC_ALL=C sort)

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
