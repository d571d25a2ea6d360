# shellcheck shell=bash
# Sourced by the benchmark scripts, scripts/try_demo.sh and scripts/run.sh.
#   release_configure [TREE]           configures TREE (default build/release) the one
#                                      way that every script does
#   bench_tree                         sets `build`: $QUORVEL_BENCH_BUILD as it was
#                                      configured, else build/release configured here
# The rest (not for run.sh) runs a server of the script's own, with its registry,
# runtime folder and event log in a state folder. `bench_state` makes a
# temporary one, sets `state` and `pid` and removes both (and `auth_pid`) at the
# script's exit; a script that keeps its state folder sets `state`, calls
# `bench_env` and uses only the starts and the stop.
#   bench_state PREFIX                 a new state folder, its cleanup, the variables
#   bench_env                          the programs' variables for $state, its folders
#   bench_register BUILD COMPONENT...  braskel copied there, registered with the components
#   bench_config_head [NAME=VALUE...]  a configuration's opening, to its document root
#                                      $state/www/; names: port (default 0, any free one),
#                                      workers, clients, timeout, watchdog (the server's
#                                      defaults: 8, 16, 60, 30)
#   bench_start_auth BUILD             jorvane, the digest service, copied there,
#                                      registered and started; sets `auth_pid`
#   bench_start_server                 starts braskel; sets `pid` and `port` (from its event log)
#   bench_stop_server                  stops it; its exit status in `server_status`
#   bench_echo_endpoint URI [NODE]     the test echo on $state/www/echo.wsdl; with a
#                                      node name, behind the routing processor
#   bench_free_port                    a loopback port free just now
#   bench_ticks PID...                 CPU ticks (user and system) of those processes
#   bench_start_nginx DIR WORKERS [CPUS]
#                                      nginx in the foreground of its own prefix DIR,
#                                      pinned to CPUS, no access log, one request per
#                                      connection; the http block's own lines (its
#                                      servers) come on stdin; sets `nginx_pid`
#   bench_nginx_pids                   nginx's master and its workers, one a line
#   bench_nginx_ticks                  bench_ticks of all of them
#   bench_stop_nginx                   stops it (the caller's cleanup calls it too)

# One configuration whichever script ran before: one that asked for another
# would turn the tests on or off under the next. Without the tests, so that
# neither a script nor a plain build of the tree compiles them (what the
# benchmarks and the demo use of the test tree they build by name); with the
# benchmarks, so that those programs can be built by hand in the same tree.
release_configure() {
  cmake -S . -B "${1:-build/release}" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DQUORVEL_BUILD_TESTS=OFF -DQUORVEL_BUILD_BENCHMARKS=ON >/dev/null
}

# A tree named by $QUORVEL_BENCH_BUILD (a build of another commit, to measure
# before against after) is used as it was configured; build/release, or a new
# tree, is configured as every script has it.
bench_tree() {
  build=${QUORVEL_BENCH_BUILD:-build/release}
  if [ -z "${QUORVEL_BENCH_BUILD:-}" ] || [ ! -f "$build/CMakeCache.txt" ]; then
    release_configure "$build"
  fi
}

bench_state() {
  state=$(mktemp -d "/tmp/$1.XXXXXX")
  pid=""
  auth_pid=""
  # A signal ends the script through its cleanup; a cleanup alone would let
  # it go on measuring a server that is gone.
  trap bench_cleanup EXIT
  trap 'exit 1' INT TERM
  mkdir -p "$state/www"
  bench_env
}

bench_env() {
  mkdir -p "$state/runtime" "$state/units"
  export QUORVEL_REGISTRY="$state/registry" QUORVEL_RUNTIME_DIR="$state/runtime"
  export QUORVEL_UNIT_DIR="$state/units" QUORVEL_EVENTLOG_FILE="$state/eventlog.txt"
}

bench_cleanup() {
  local p
  # The server first: it may be talking to the digest service.
  for p in "$pid" "${auth_pid:-}"; do
    [ -n "$p" ] || continue
    kill -TERM "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
  rm -rf "$state"
}

bench_register() {
  local build=$1 component
  shift
  cp -f "$build/server/braskel/braskel" "$state/braskel"
  for component in "$@"; do
    "$build/platform/regcomp/regcomp" -s "$build/$component"
  done
  "$state/braskel" -Service
}

bench_config_head() {
  local port=0 workers=8 clients=16 timeout=60 watchdog=30 arg
  for arg in "$@"; do
    case "$arg" in
      port=*|workers=*|clients=*|timeout=*|watchdog=*) local "$arg" ;;
      *) echo "bench_config_head: unknown setting $arg" >&2; return 2 ;;
    esac
  done
  cat <<XML
<configuration>
  <listenAddress>127.0.0.1</listenAddress><listenPort>$port</listenPort>
  <numWorkThreads>$workers</numWorkThreads><maxClients>$clients</maxClients>
  <clientTimeout>$timeout</clientTimeout><watchdogInterval>$watchdog</watchdogInterval>
  <docBasePath>$state/www/</docBasePath>
XML
}

# Prints what the sed script $1 prints of the event log's last matching line,
# once there is one; empty when process $2 ends or 30 s pass first.
bench_await_log() {
  local found=""
  for _ in $(seq 1 300); do
    found=$(sed -n "$1" "$QUORVEL_EVENTLOG_FILE" 2>/dev/null | tail -n 1 || true)
    [ -n "$found" ] && break
    kill -0 "$2" 2>/dev/null || break
    sleep 0.1
  done
  echo "$found"
}

bench_start_auth() {
  local name="Quorvel SOAP Authentication Service"
  cp "$1/plugins/digestauth/jorvane/jorvane" "$state/jorvane"
  "$state/jorvane" -Service
  QUORVEL_SERVICE_NAME="$name" "$state/jorvane" &
  auth_pid=$!
  # braskel's first creation of the digest processor must reach this
  # service, not start another copy.
  if [ -z "$(bench_await_log "/^$name: Service started\$/p" "$auth_pid")" ]; then
    echo "the digest service did not start; its event log:" >&2
    cat "$QUORVEL_EVENTLOG_FILE" >&2
    exit 1
  fi
}

bench_start_server() {
  : >"$QUORVEL_EVENTLOG_FILE"
  QUORVEL_SERVICE_NAME="Quorvel SOAP Service" "$state/braskel" &
  pid=$!
  port=$(bench_await_log \
    's/^Quorvel SOAP Service: Listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$pid")
  if [ -z "$port" ]; then
    echo "the server did not start; its event log:" >&2
    cat "$QUORVEL_EVENTLOG_FILE" >&2
    exit 1
  fi
}

bench_stop_server() {
  server_status=0
  [ -n "$pid" ] || return 0
  kill -TERM "$pid" 2>/dev/null || true
  # shellcheck disable=SC2034  # read by the scripts that source this file
  wait "$pid" 2>/dev/null || server_status=$?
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

bench_free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

bench_ticks() {
  local total=0 p
  for p in "$@"; do
    [[ "$p" =~ ^[0-9]+$ && -r "/proc/$p/stat" ]] || continue
    # Fields after the command name, which may hold spaces.
    total=$((total + $(sed 's/^.*) //' "/proc/$p/stat" | awk '{print $12 + $13}')))
  done
  echo "$total"
}

# Started as root, nginx's workers drop to its unprivileged default user.
bench_start_nginx() {
  local dir=$1 workers=$2 cpus=${3:-} pinned=()
  mkdir -p "$dir"
  { cat <<CONF
worker_processes $workers;
daemon off;
pid $dir/nginx.pid;
error_log $dir/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_timeout 0;
  client_body_temp_path $dir/body;
  proxy_temp_path $dir/proxy;
  fastcgi_temp_path $dir/fastcgi;
  uwsgi_temp_path $dir/uwsgi;
  scgi_temp_path $dir/scgi;
CONF
    cat
    echo "}"
  } >"$dir/nginx.conf"
  [ -z "$cpus" ] || pinned=(taskset -c "$cpus")
  "${pinned[@]}" /usr/sbin/nginx -p "$dir" -e "$dir/error.log" -c "$dir/nginx.conf" &
  nginx_pid=$!
  # Listening once the pid file is written; serving once every worker is up.
  for _ in $(seq 1 100); do
    [ -s "$dir/nginx.pid" ] && (($(pgrep -c -P "$nginx_pid" || true) >= workers)) && return 0
    kill -0 "$nginx_pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "nginx did not start; its error log:" >&2
  cat "$dir/error.log" >&2
  exit 1
}

bench_nginx_pids() {
  [ -n "${nginx_pid:-}" ] || return 0
  echo "$nginx_pid"
  pgrep -P "$nginx_pid" || true
}

bench_nginx_ticks() {
  local pids
  mapfile -t pids < <(bench_nginx_pids)
  bench_ticks "${pids[@]}"
}

bench_stop_nginx() {
  [ -n "${nginx_pid:-}" ] || return 0
  kill -QUIT "$nginx_pid" 2>/dev/null || true
  for _ in $(seq 1 50); do kill -0 "$nginx_pid" 2>/dev/null || break; sleep 0.1; done
  kill -TERM "$nginx_pid" 2>/dev/null || true
  wait "$nginx_pid" 2>/dev/null || true
  nginx_pid=""
}
