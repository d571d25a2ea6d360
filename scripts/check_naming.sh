#!/usr/bin/env bash
# Checks that members, parameters, locals and static variables are snake_case
# (`name_` for members that keep the suffix). Prints each camelCase name with
# its file and line and exits 1.
#
# Names the automation runtime fixes are not ours to choose: parameters with a
# type prefix (`pResult`, `bstrName`) mirror the interfaces' own signatures,
# and the fields of the runtime's structs in platform/ (VARIANT's `bstrVal`,
# SAFEARRAY's `cDims`) carry the same prefixes. Constants are `kName`. The
# gSOAP toolkit's service descriptions (gsoap_*_service.h) name XML elements.
# A parameter named in a dispatch method table (`(In, VARIANT, inputDataFile)`)
# is a name callers see in the type information, so its method keeps it.
#
# Usage: scripts/check_naming.sh [root]     (default: the repository)
set -euo pipefail
root=${1:-"$(dirname "$0")/.."}
cd "$root"

# Folders not yet converted; each leaves this list with its renaming commit.
pending=(
)

ctags --version 2>/dev/null | grep -q 'Universal Ctags' ||
  { echo "check_naming: needs Universal Ctags (package universal-ctags)" >&2; exit 2; }

files=$(find . \( -path ./build -o -path ./.git \) -prune -o -type f \( -name '*.h' -o -name '*.cpp' \) -print |
  sed 's|^\./||' | LC_ALL=C sort)

dispatched=$(xargs grep -hoE '\((In|Out|InOut|Retval), *[^,()]+, *[A-Za-z_][A-Za-z0-9_]*\)' \
  <<<"$files" | sed -E 's/.*, *([A-Za-z_0-9]+)\)$/\1/' | LC_ALL=C sort -u | tr '\n' ' ' || true)

# Members, parameters (also of declarations), locals and variables; one line each: kind name file line.
# ctags lists neither a range-for's variable nor structured bindings: awk adds them.
{
  ctags -L - --languages=C++ --kinds-C++=mzlvp -x --_xformat='%K %N %F %n' -f - <<<"$files" 2>/dev/null
  xargs awk '
    match($0, /for \([^;()]*[ &*][A-Za-z_][A-Za-z0-9_]* : /) {
      v = substr($0, RSTART, RLENGTH - 3); sub(/.*[ &*]/, "", v)
      print "local", v, FILENAME, FNR
    }
    match($0, /auto[ &]*\[[A-Za-z0-9_, ]+\]/) {
      v = substr($0, RSTART, RLENGTH - 1); sub(/[^\[]*\[/, "", v)
      n = split(v, names, /[ ,]+/)
      for (i = 1; i <= n; i++) if (names[i] != "") print "local", names[i], FILENAME, FNR
    }' <<<"$files"
} |
awk -v pending="${pending[*]}" -v dispatched="$dispatched" '
  BEGIN {
    typed = "^(p|pp|lp|b|pb|bstr|pbstr|l|pl|ll|pll|ull|pull|ul|pul|ui|pui|uint|puint|int|pint|" \
            "i|pi|n|pn|d|pd|dt|pdt|dbl|pdbl|flt|pflt|cy|pcy|dec|pdec|bool|pbool|var|pvar|" \
            "sz|psz|pwcs|dw|pdw|w|h|ph|c|cb|pc|f|pf|pfn|grf|rg|rgdispid|u|pu|ps|sa|psa|pv|" \
            "punk|ppunk|pdisp|ppdisp|pI|ppI)[A-Z0-9]"
    n = split(pending, folders, " ")
    for (i = 1; i <= n; i++) left[folders[i]] = 0
    n = split(dispatched, names, " ")
    for (i = 1; i <= n; i++) table[names[i]] = 1
  }
  {
    kind = $1; name = $2; file = $3; line = $4
    if (kind == "prototype") next                   # listed for their parameters
    base = name
    if (kind == "member") sub(/_$/, "", base)
    if (base ~ /^k[A-Z]/) next                      # constants
    if (base !~ /^[a-z][a-z0-9]*[A-Z]/) next        # not camelCase
    if (kind == "parameter" && (base ~ typed || name in table)) next   # automation signatures
    if (kind == "member" && name !~ /_$/ && file ~ /^platform\// && base ~ typed) next
    if (file ~ /(^|\/)gsoap_[a-z_]*_service\.h$/) next
    for (f in left) if (index(file, f "/") == 1) { left[f]++; next }
    printf "%s:%s: %s \"%s\" is camelCase, not snake_case\n", file, line, kind, name
    bad = 1
  }
  END {
    # A converted folder leaves the list, so the list says what is left.
    for (f in left) if (left[f] == 0) {
      printf "check_naming.sh: %s is listed as not yet converted, but has no camelCase name\n", f
      bad = 1
    }
    exit bad
  }
' | LC_ALL=C sort -t: -k1,1 -k2,2n
