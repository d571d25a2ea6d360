#!/usr/bin/env bash
# Static files under a large MIME table, run by hand (never by the tests): the
# server is started with a table of ROWS rows and wrk fetches a 1 KiB file
# whose extension is the table's last row and one whose extension is in no
# row, over kept-alive connections at 1 and 16 clients. For each it prints the
# request rate and the server's CPU time per 1000 requests (utime+stime from
# /proc/<pid>/stat). Loopback only; every run is bounded in count and time.
#
# Usage: scripts/mime_table_bench.sh [seconds per run] [rows] [build tree]
#   seconds 1 to 120 (default 10); rows 1 to 30000 (default 20000); the build
#   tree (default build/release, configured and built here) must hold braskel.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/bench_server.sh
duration=${1:-10}
rows=${2:-20000}
build=${3:-}
case "$duration" in ''|*[!0-9]*) echo "seconds must be a number" >&2; exit 2 ;; esac
if ((duration < 1 || duration > 120)); then echo "seconds must be 1 to 120" >&2; exit 2; fi
case "$rows" in ''|*[!0-9]*) echo "rows must be a number" >&2; exit 2 ;; esac
# The file must stay under the server's 4 MiB configuration limit.
if ((rows < 1 || rows > 30000)); then echo "rows must be 1 to 30000" >&2; exit 2; fi
for tool in wrk curl; do
  command -v "$tool" >/dev/null || { echo "$tool is needed (scripts/load_bench.sh installs it)" >&2; exit 2; }
done
if [ -z "$build" ]; then
  build=build/release
  release_configure "$build"
  cmake --build "$build" -j 3 --target braskel
fi
[ -x "$build/server/braskel/braskel" ] || { echo "no braskel in $build" >&2; exit 2; }

bench_state qvmimebench
bench_register "$build"
head -c 1024 /dev/urandom >"$state/www/last.qvlast"
head -c 1024 /dev/urandom >"$state/www/none.qvnone"
{
  bench_config_head workers=4 clients=64
  echo "  <mimeMappings>"
  # The reader upper-cases extensions: ".QVLAST" sorts after every ".Q<n>".
  awk -v n="$rows" 'BEGIN {
    for (i = 1; i < n; i++)
      printf "    <item><extension>.Q%05d</extension><mimeType>application/x-q%d</mimeType></item>\n", i, i
    print "    <item><extension>.QvLast</extension><mimeType>application/x-last</mimeType></item>"
  }'
  echo "  </mimeMappings>"
  echo "</configuration>"
} >"$state/brevla-config.xml"
bench_start_server
type=$(curl -sf -o /dev/null -w '%{content_type}' "http://127.0.0.1:$port/last.qvlast")
[ "$type" = "application/x-last" ] || { echo "last row served as '$type'" >&2; exit 1; }

hz=$(getconf CLK_TCK)
printf '%-12s %7s | %10s | %14s | %6s\n' file clients 'req/s' 'cpu ms/1000' errors
for file in last.qvlast none.qvnone; do
  for clients in 1 16; do
    threads=$((clients < 4 ? clients : 4))
    t0=$(bench_ticks "$pid")
    out=$(timeout $((duration + 30)) wrk -t "$threads" -c "$clients" -d "${duration}s" \
      --timeout 10s "http://127.0.0.1:$port/$file")
    t1=$(bench_ticks "$pid")
    rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
    reqs=$(awk '/requests in/ {print $1}' <<<"$out")
    errs=$(awk '/Socket errors:/ {gsub(",", ""); print $4 + $6 + $8 + $10}
                /Non-2xx/ {print $NF}' <<<"$out" | awk '{s += $1} END {print s + 0}')
    awk -v f="$file" -v c="$clients" -v rps="$rps" -v t=$((t1 - t0)) -v reqs="$reqs" \
      -v hz="$hz" -v e="$errs" 'BEGIN {
        cpu = reqs > 0 ? t * 1000 / hz * 1000 / reqs : 0
        printf "%-12s %7s | %10.0f | %14.2f | %6d\n", f, c, rps, cpu, e
      }'
  done
done
