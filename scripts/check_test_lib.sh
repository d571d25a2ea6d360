# Sourced by the checks' own tests: `expect` runs the check ($check) on the
# test's small tree ($tree) and counts what came out as it should.
failures=0
passed=0

expect() {  # expect pass|fail <what> [text the report must hold]
  local want=$1 what=$2 needle=${3:-}
  local out rc=0
  out=$(bash "$check" "$tree" 2>&1) || rc=$?
  if [ "$want" = pass ] && [ $rc -ne 0 ]; then
    echo "FAIL: $what: the check refused a sound tree:"; echo "$out"; failures=$((failures + 1))
  elif [ "$want" = fail ] && [ $rc -eq 0 ]; then
    echo "FAIL: $what: the check passed"; failures=$((failures + 1))
  elif [ -n "$needle" ] && ! grep -qF -- "$needle" <<<"$out"; then
    echo "FAIL: $what: no \"$needle\" in:"; echo "$out"; failures=$((failures + 1))
  else
    echo "ok: $what"; passed=$((passed + 1))
  fi
}

report() {  # the last line of every such test; fails it on any failure
  echo "$passed passed, $failures failed"
  [ $failures -eq 0 ]
}
