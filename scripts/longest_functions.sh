#!/usr/bin/env bash
# Lists the longest function bodies of the given folders' .cpp files (tests
# excluded), longest first: lines from a definition that starts in column 0
# to its closing "}" in column 0. Functions defined inside a class body are
# not counted.
#
# Usage: scripts/longest_functions.sh [-n COUNT] folder...
set -euo pipefail
count=10
if [ "${1:-}" = "-n" ]; then count=$2; shift 2; fi
[ $# -gt 0 ] || { echo "usage: $0 [-n COUNT] folder..." >&2; exit 2; }
find "$@" -name '*.cpp' ! -name '*_test.cpp' -print | LC_ALL=C sort | while read -r file; do
  awk -v file="$file" '
    start == 0 && /^[A-Za-z_~].*[^;]$/ && $0 !~ /^(namespace|struct|class|enum|union|using|template|typedef|extern)/ {
      head = $0; start = FNR; open = ($0 ~ /\{$/); next
    }
    start > 0 && !open {
      if ($0 ~ /;$/ && $0 !~ /^ /) { start = 0; next }
      if ($0 ~ /\{$/) open = 1
      if ($0 ~ /^[^ ]/ && $0 !~ /\{$/ && $0 !~ /^ /) start = 0
      next
    }
    start > 0 && open && /^\}/ {
      sub(/\(.*/, "", head)
      printf "%d %s:%d %s\n", FNR - start + 1, file, start, head
      start = 0; open = 0
    }
  ' "$file"
done | sort -rn | head -n "$count"
