#!/usr/bin/env bash
# Checks that no function of server/soap and server/http (tests excluded) is
# 60 lines or longer, as scripts/longest_functions.sh counts them. Prints each
# one that is, longest first, and exits 1.
#
# Usage: scripts/check_function_length.sh [root]     (default: the repository)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root=${1:-"$here/.."}
cd "$root"
limit=60
folders=(server/soap server/http)
for folder in "${folders[@]}"; do
  [ -d "$folder" ] || { echo "check_function_length: no $folder in $PWD" >&2; exit 2; }
done

long=$(bash "$here/longest_functions.sh" -n 1000000 "${folders[@]}" |
  awk -v limit=$limit '$1 >= limit')
if [ -n "$long" ]; then
  echo "Functions of $limit lines or more (lines, where, name):"
  echo "$long"
  exit 1
fi
