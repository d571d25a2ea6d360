#!/usr/bin/env bash
# Shows that the layer check catches what it must: run on a small tree of its
# own, it passes a downward include and fails on an upward one, on another
# folder's internal/ header, and on a folder the map does not name.
set -euo pipefail
check="$(cd "$(dirname "$0")" && pwd)/check_layers.sh"
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
. "$(dirname "$0")/check_test_lib.sh"

mkdir -p "$tree/low/internal" "$tree/high"
cat >"$tree/ARCHITECTURE.md" <<'MAP'
```layers
low:
high: low
```
MAP
echo '#pragma once' >"$tree/low/a.h"
echo '#pragma once' >"$tree/low/internal/detail.h"
printf '#include "low/a.h"\n#include "low/internal/detail.h"\n' >"$tree/low/a.cpp"
printf '#include "high/b.h"\n#include <vector>\n#include "low/a.h"\n' >"$tree/high/b.cpp"
echo '#pragma once' >"$tree/high/b.h"
expect pass "downward and own includes"

printf '#pragma once\n#include "high/b.h"\n' >"$tree/low/a.h"
expect fail "an upward include" 'low/a.h:2: includes "high/b.h": low may not use high'
echo '#pragma once' >"$tree/low/a.h"

echo '#include "low/internal/detail.h"' >>"$tree/high/b.cpp"
expect fail "another folder's internal header" 'internal to low'
printf '#include "high/b.h"\n' >"$tree/high/b.cpp"

mkdir -p "$tree/stray"
echo '#pragma once' >"$tree/stray/c.h"
expect fail "a folder the map does not name" 'stray/c.h: in no folder of the layer map'
rm -r "$tree/stray"

printf '```layers\nlow:\nmid:\nhigh: low mid\n```\n' >"$tree/ARCHITECTURE.md"
mkdir -p "$tree/mid"
echo '#pragma once' >"$tree/mid/m.h"
expect fail "an allowance no file uses" 'ARCHITECTURE.md: high may use mid, but none of its files includes it'

report
