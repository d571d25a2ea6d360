#!/usr/bin/env bash
# Serves an echoDataFile service for the echo demo `tandrel` to call: the test
# tree's echo service (client/tandrel/e2e, built on demand, never installed)
# registered in a registry of its own, served by braskel on a free loopback
# port with its WSDL documents, beside nothing else. Prints the WSDL URL to
# paste into the demo and the demo's command line; Ctrl-C stops the server.
#
# Usage: scripts/try_demo.sh [--check]
#   --check   answers one echoDataFile call sent by curl, checks the echo and
#             the served WSDL, stops the server and exits 0 when all held.
# State (registry, configuration, document root, event log) lives in
# build/demo, or in $QUORVEL_DEMO_DIR when set. The programs are built in
# build/release as scripts/run.sh builds them; $QUORVEL_DEMO_BUILD names a
# build tree to use as it is instead (nothing is built then).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/bench_server.sh
check=0
case "${1:-}" in
  '') ;;
  --check) check=1 ;;
  *) echo "usage: $0 [--check]" >&2; exit 2 ;;
esac

if [ -n "${QUORVEL_DEMO_BUILD:-}" ]; then
  build=$QUORVEL_DEMO_BUILD
else
  scripts/deps.sh
  build=build/release
  release_configure "$build"
  targets=(braskel regcomp soapstruct dorvish quenlin tandrelsvc)
  if grep -q "^tandrel:" <<<"$(cmake --build "$build" --target help)"; then targets+=(tandrel); fi
  cmake --build "$build" -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" --target "${targets[@]}"
fi
build=$(cd "$build" && pwd)
for f in server/braskel/braskel platform/regcomp/regcomp soapstruct/libsoapstruct.so \
  wsdl/libdorvish.so message/libquenlin.so client/tandrel/libtandrelsvc.so; do
  [ -f "$build/$f" ] || { echo "$build/$f is not built" >&2; exit 1; }
done

state=${QUORVEL_DEMO_DIR:-$PWD/build/demo}
mkdir -p "$state/docroot/wsdl"
state=$(cd "$state" && pwd)
# The state folder is kept after the run; only the server stops with it.
bench_env
pid=""
trap bench_stop_server EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
rm -f "$QUORVEL_REGISTRY" "$state/docroot/wsdl/"*.wsdl
# braskel reads its configuration from beside the copy put there.
bench_register "$build" soapstruct/libsoapstruct.so wsdl/libdorvish.so message/libquenlin.so \
  client/tandrel/libtandrelsvc.so

# The endpoints load the WSDL documents of the source tree; the copies served
# to the demo get this server's address once it listens.
wsdl=$PWD/client/tandrel/e2e
endpoint() {
  cat <<XML
    <endpoint>
      <requestURI>$1</requestURI>
      <wsdlDocURL>file://$wsdl/$2</wsdlDocURL>
      <wsdlService>TandrelDIMESvc</wsdlService>
      <wsdlPort>TandrelDIMERpcPort</wsdlPort>
      <bodyProcessingProgId>tandrelsvc.dimerpc</bodyProcessingProgId>
      <enabled>true</enabled>
    </endpoint>
XML
}
{
  cat <<XML
<?xml version="1.0" encoding="UTF-8"?>
<configuration>
  <listenAddress>127.0.0.1</listenAddress>
  <listenPort>0</listenPort>
  <numWorkThreads>2</numWorkThreads>
  <docBasePath>$state/docroot/</docBasePath>
  <endpointList>
XML
  endpoint /dime-rpc/tandrel tandrel.wsdl
  endpoint /dime-rpc/tandrel12 tandrel12.wsdl
  echo "  </endpointList>"
  echo "</configuration>"
} >"$state/brevla-config.xml"

bench_start_server
base="http://127.0.0.1:$port"
sed "s|http://localhost/dime-rpc/tandrel\"|$base/dime-rpc/tandrel\"|" "$wsdl/tandrel.wsdl" \
  >"$state/docroot/wsdl/tandrel.wsdl"
sed "s|http://localhost/dime-rpc/tandrel\"|$base/dime-rpc/tandrel12\"|" "$wsdl/tandrel12.wsdl" \
  >"$state/docroot/wsdl/tandrel12.wsdl"

if ((check)); then
  fail() { echo "try_demo check failed: $*" >&2; exit 1; }
  served=$(curl -sS --max-time 30 "$base/wsdl/tandrel.wsdl") || fail "no WSDL at $base/wsdl/tandrel.wsdl"
  grep -q "location=\"$base/dime-rpc/tandrel\"" <<<"$served" || fail "the served WSDL names no $base/dime-rpc/tandrel"
  data=$(printf 'demo \001\377 bytes' | base64)
  reply=$(curl -sS --max-time 30 "$base/dime-rpc/tandrel" -H 'Content-Type: text/xml; charset="utf-8"' \
    -H 'SOAPAction: "urn:tandrel:echo#echoDataFile"' --data-binary @- <<XML
<?xml version="1.0" encoding="UTF-8"?>
<E:Envelope xmlns:E="http://schemas.xmlsoap.org/soap/envelope/"
    xmlns:xsd="http://www.w3.org/2001/XMLSchema" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance">
  <E:Body>
    <m:echoDataFile xmlns:m="urn:tandrel:echo" E:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/">
      <inputDataFile xmlns:t="urn:tandrel:echo:types" xsi:type="t:EchoFile">
        <fileName xsi:type="xsd:string">demo.bin</fileName>
        <fileData xsi:type="xsd:base64Binary">$data</fileData>
      </inputDataFile>
    </m:echoDataFile>
  </E:Body>
</E:Envelope>
XML
  ) || fail "no answer from $base/dime-rpc/tandrel"
  grep -q "echoDataFileResponse" <<<"$reply" || fail "no echoDataFileResponse in: $reply"
  grep -q "<fileName[^>]*>demo.bin</fileName>" <<<"$reply" || fail "the file name did not come back: $reply"
  grep -q "<fileData[^>]*>$data</fileData>" <<<"$reply" || fail "the file's bytes did not come back: $reply"
  bench_stop_server
  ((server_status == 0)) || fail "the server exited with status $server_status"
  echo "try_demo check passed: $base/dime-rpc/tandrel echoed a file."
  exit 0
fi

echo "Serving the echo service at $base/dime-rpc/tandrel (SOAP 1.1) and $base/dime-rpc/tandrel12 (SOAP 1.2)."
echo "WSDL URL to paste into the demo: $base/wsdl/tandrel.wsdl (SOAP 1.2: $base/wsdl/tandrel12.wsdl)"
if [ -f "$build/client/tandrel/tandrel" ]; then
  echo "Echo demo: QUORVEL_REGISTRY=$state/registry QUORVEL_RUNTIME_DIR=$state/runtime $build/client/tandrel/tandrel"
else
  echo "The echo demo is not built here (it needs Qt 6: qt6-base-dev)."
fi
echo "Ctrl-C stops the server."
wait "$pid"
