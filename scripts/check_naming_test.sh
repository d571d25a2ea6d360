#!/usr/bin/env bash
# Shows that the naming check catches what it must: run on a small tree of its
# own, it passes snake_case names, constants and the names the automation
# runtime or the gSOAP toolkit fixes, and fails on a camelCase member, parameter, local or static
# variable, and on a folder left in its "not yet converted" list.
set -euo pipefail
script="$(cd "$(dirname "$0")" && pwd)/check_naming.sh"
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
mkdir -p "$tree/scripts" "$tree/low" "$tree/platform/base"
# The check with an empty list of folders not yet converted.
sed '/^pending=(/,/^)/c pending=()' "$script" >"$tree/scripts/check_naming.sh"
check="$tree/scripts/check_naming.sh"
. "$(dirname "$0")/check_test_lib.sh"

sound() {
  cat >"$tree/low/a.h" <<'CPP'
#pragma once
#include <string>
struct Options {
  int max_bytes = 0;
  bool keep = false;
};
class Reader {
 public:
  static constexpr int kLimit = 4;
  int Read(const std::string& request_uri, long* pResult, const char* bstrName);
 private:
  int bytes_read_ = 0;
  std::string name_;
};
CPP
  cat >"$tree/low/a.cpp" <<'CPP'
#include "low/a.h"
namespace {
int call_count = 0;
}
int Reader::Read(const std::string& request_uri, long* pResult, const char* bstrName) {
  constexpr int kStep = 2;
  int total_read = kStep;
  for (char c : request_uri) total_read += c;
  call_count++;
  *pResult = total_read;
  return bstrName ? bytes_read_ : 0;
}
CPP
  cat >"$tree/platform/base/variant.h" <<'CPP'
#pragma once
struct VARIANT {
  unsigned short vt;
  const wchar_t* bstrVal;
  long lVal;
};
CPP
}

sound
expect pass "snake_case names, constants and the runtime's names"

sed -i 's/bytes_read_/bytesRead_/' "$tree/low/a.h" "$tree/low/a.cpp"
expect fail "a camelCase member" 'low/a.h:12: member "bytesRead_" is camelCase'
sound

sed -i 's/max_bytes/maxBytes/' "$tree/low/a.h"
expect fail "a camelCase field of a struct" 'member "maxBytes"'
sound

sed -i 's/request_uri/requestUri/g' "$tree/low/a.cpp"
expect fail "a camelCase parameter" 'low/a.cpp:5: parameter "requestUri"'
sound

sed -i 's/total_read/totalRead/g' "$tree/low/a.cpp"
expect fail "a camelCase local" 'local "totalRead"'
sound

sed -i 's/call_count/callCount/g' "$tree/low/a.cpp"
expect fail "a camelCase static variable" 'variable "callCount"'
sound

sed -i 's/for (char c : request_uri)/for (char uriChar : request_uri)/; s/total_read += c;/total_read += uriChar;/' "$tree/low/a.cpp"
expect fail "a camelCase range-for variable" 'local "uriChar"'
sound

printf 'int Pair() {\n  auto [left, rightSide] = std::pair<int, int>{1, 2};\n  return left + rightSide;\n}\n' >>"$tree/low/a.cpp"
expect fail "a camelCase structured binding" 'low/a.cpp:14: local "rightSide"'
sound

cp "$tree/platform/base/variant.h" "$tree/low/variant.h"
expect fail "a prefixed field outside platform/" 'low/variant.h:4: member "bstrVal"'
rm "$tree/low/variant.h"

printf 'struct ns__Echo {\n  char* varString;\n};\n' >"$tree/low/gsoap_echo_service.h"
expect pass "the element names of a gSOAP service description"
rm "$tree/low/gsoap_echo_service.h"

cat >"$tree/low/echo.cpp" <<'CPP'
#define ECHO_METHODS(X) X(echoFile, 1, (In, VARIANT, inputFile), (Retval, VARIANT, pResult))
struct Echo {
  long echoFile(int inputFile, long* pResult) { return inputFile + *pResult; }
};
CPP
expect pass "a parameter named in a dispatch method table"
sed -i 's/(In, VARIANT, inputFile)/(In, VARIANT, input_file)/' "$tree/low/echo.cpp"
expect fail "a parameter that no method table names" 'parameter "inputFile"'
rm "$tree/low/echo.cpp"

sed -i 's/bytes_read_/bytesRead_/' "$tree/low/a.h" "$tree/low/a.cpp"
sed -i 's|^pending=()|pending=(low)|' "$check"
expect pass "a folder not yet converted"
sound
expect fail "a converted folder left in the list" 'low is listed as not yet converted'

report
