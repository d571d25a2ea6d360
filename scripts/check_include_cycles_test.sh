#!/usr/bin/env bash
# Shows that the include-cycle check catches what it must: run on a small tree
# of its own, it passes one-way includes and fails on a header and a .cpp
# that include each other's files, on a longer loop, and on an allow-list
# entry that is stale.
set -euo pipefail
check="$(cd "$(dirname "$0")" && pwd)/check_include_cycles.sh"
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
. "$(dirname "$0")/check_test_lib.sh"

mkdir -p "$tree/lib"
echo '#pragma once' >"$tree/lib/model.h"
printf '#include "lib/model.h"\n' >"$tree/lib/model.cpp"
printf '#pragma once\n#include "lib/model.h"\n#include <vector>\n' >"$tree/lib/parser.h"
printf '#include "lib/parser.h"\n#include "lib/absent.h"\n' >"$tree/lib/parser.cpp"
expect pass "one-way includes, and one of a file that is not there"

# The model's .cpp reaching back to the parser's header closes the loop.
printf '#include "lib/model.h"\n#include "lib/parser.h"\n' >"$tree/lib/model.cpp"
expect fail "a .cpp including a header that includes its own" 'lib/model <-> lib/parser'
printf '#include "lib/model.h"\n' >"$tree/lib/model.cpp"

# Three files in a ring: no pair includes each other, but the loop is there.
printf '#include "lib/parser.h"\n' >"$tree/lib/ring.h"
printf '#include "lib/model.h"\n#include "lib/ring.h"\n' >"$tree/lib/model.cpp"
expect fail "a loop through three files" 'a loop of includes through: lib/'
printf '#include "lib/model.h"\n' >"$tree/lib/model.cpp"
rm "$tree/lib/ring.h"

# An allow-list that names the pair fails while the pair is gone (a stale
# entry) and passes once it is there.
mkdir -p "$tree/scripts"
echo 'lib/model <-> lib/parser' >"$tree/scripts/include_cycles.allowed"
expect fail "an allow-list entry that no longer holds" 'no longer mutual'
printf '#include "lib/model.h"\n#include "lib/parser.h"\n' >"$tree/lib/model.cpp"
expect pass "an allowed pair"

report
