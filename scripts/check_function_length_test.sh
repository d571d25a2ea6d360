#!/usr/bin/env bash
# Shows that the function length check catches what it must: run on a small
# tree of its own, it passes functions of 59 lines and fails on one of 60 in
# server/soap or server/http, counted from the first line of a signature that
# spans lines; tests and other folders are not its business.
set -euo pipefail
check="$(cd "$(dirname "$0")" && pwd)/check_function_length.sh"
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
. "$(dirname "$0")/check_test_lib.sh"

# A definition of `lines` lines in all, its signature on `head` of them.
function_of() {  # function_of <name> <lines> [head]
  local name=$1 lines=$2 head=${3:-1} i
  if [ "$head" -eq 1 ]; then
    echo "int $name(int x) {"
  else
    echo "int $name(int x,"
    for ((i = 2; i < head; i++)); do echo "    int y$i,"; done
    echo "    int z) {"
  fi
  for ((i = head + 1; i < lines; i++)); do echo "  x += $i;"; done
  echo "}"
}

mkdir -p "$tree/server/soap" "$tree/server/http" "$tree/server/braskel"
sound() {
  { function_of Short 10; echo; function_of Longest 59; } >"$tree/server/soap/a.cpp"
  function_of Serve 59 3 >"$tree/server/http/b.cpp"
  rm -f "$tree/server/soap/a_test.cpp" "$tree/server/braskel/c.cpp"
}

sound
expect pass "functions of 59 lines"

function_of Longest 60 >"$tree/server/soap/a.cpp"
expect fail "a function of 60 lines in server/soap" '60 server/soap/a.cpp:1 int Longest'
sound

function_of Serve 60 3 >"$tree/server/http/b.cpp"
expect fail "a signature over three lines making 60 in server/http" 'server/http/b.cpp:1 int Serve'
sound

function_of TestBody 90 >"$tree/server/soap/a_test.cpp"
function_of Main 90 >"$tree/server/braskel/c.cpp"
expect pass "long functions in a test and in another folder"
sound

report
