# Sourced by the benchmark scripts: a server of their own in a temporary state
# folder. `bench_state` sets `state` and `pid` and removes both at the
# script's exit; a script with more to clean up makes `state` itself and uses
# only the start and stop.
#   bench_state PREFIX                 a new state folder, its cleanup, the variables
#   bench_register BUILD COMPONENT...  braskel copied there, registered with the components
#   bench_start_server                 starts it; sets `pid` and `port` (from its event log)
#   bench_stop_server
#   bench_echo_endpoint URI [NODE]     the test echo on $state/www/echo.wsdl; with a
#                                      node name, behind the routing processor

bench_state() {
  state=$(mktemp -d "/tmp/$1.XXXXXX")
  pid=""
  trap bench_cleanup EXIT INT TERM
  mkdir -p "$state/www" "$state/runtime" "$state/units"
  export QUORVEL_REGISTRY="$state/registry" QUORVEL_RUNTIME_DIR="$state/runtime"
  export QUORVEL_UNIT_DIR="$state/units" QUORVEL_EVENTLOG_FILE="$state/eventlog.txt"
}

bench_cleanup() {
  if [ -n "$pid" ]; then
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  rm -rf "$state"
}

bench_register() {
  local build=$1 component
  shift
  cp "$build/server/braskel/braskel" "$state/braskel"
  for component in "$@"; do
    "$build/platform/regcomp/regcomp" -s "$build/$component"
  done
  "$state/braskel" -Service
}

bench_start_server() {
  : >"$QUORVEL_EVENTLOG_FILE"
  QUORVEL_SERVICE_NAME="Quorvel SOAP Service" "$state/braskel" &
  pid=$!
  port=""
  for _ in $(seq 1 300); do
    port=$(sed -n 's/^Quorvel SOAP Service: Listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' \
      "$QUORVEL_EVENTLOG_FILE" 2>/dev/null | tail -n 1 || true)
    [ -n "$port" ] && break
    sleep 0.1
  done
  if [ -z "$port" ]; then cat "$QUORVEL_EVENTLOG_FILE" >&2; exit 1; fi
}

bench_stop_server() {
  kill -TERM "$pid"
  wait "$pid" 2>/dev/null || true
  pid=""
}

bench_echo_endpoint() {
  echo "<endpoint>
    <requestURI>$1</requestURI><enabled>true</enabled>
    <wsdlDocURL>file://$state/www/echo.wsdl</wsdlDocURL>
    <wsdlService>EchoService</wsdlService><wsdlPort>EchoPort</wsdlPort>
    <bodyProcessingProgId>QvTest.Echo</bodyProcessingProgId>"
  if [ -n "${2:-}" ]; then
    echo "    <headerProcessingProgIds><progId>braskel.hastrel2</progId></headerProcessingProgIds>
    <nodeURI>$2</nodeURI>"
  fi
  echo "  </endpoint>"
}
