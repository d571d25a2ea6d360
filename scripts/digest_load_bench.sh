#!/usr/bin/env bash
# Run by hand: management reads through braskel with and without the digest
# processor (jorvane as a service), 1 and 16 clients, each with its own nonce
# chain. Uses the Release build (build/release, or $QUORVEL_BENCH_BUILD) and a
# state directory of its own.
#
# Usage: scripts/digest_load_bench.sh [seconds per run]   (QV_PASSES: passes, default 3)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/bench_server.sh
seconds=${1:-5}
passes=${QV_PASSES:-3}
bench_tree  # the load client is defined in any configuration
cmake --build "$build" -j3 --target braskel jorvane jorvane_load regcomp quenlin dorvish soapstruct

bench_state qvdigestload
mkdir -p "$state/www/wsdl"
bench_register "$build" soapstruct/libsoapstruct.so wsdl/libdorvish.so message/libquenlin.so
cp server/docroot/wsdl/QVSOAPSvrCP.wsdl "$state/www/wsdl/"
cat >"$state/auth-config.xml" <<'XML'
<authConfig><soapServices><service name="QVSOAPSvrMgr" realm="Bench"/></soapServices>
<authRealms><realm name="Bench"><users><user userId="bench" password="bench"/></users></realm></authRealms>
</authConfig>
XML
chmod 600 "$state/auth-config.xml"
endpoint() {  # uri, header processors
  echo "<endpoint><requestURI>$1</requestURI><wsdlDocURL>file://$state/www/wsdl/QVSOAPSvrCP.wsdl</wsdlDocURL>"
  echo "<wsdlService>QVSOAPSvrMgr</wsdlService><wsdlPort>QVSOAPSvrMgrPort</wsdlPort>"
  echo "<bodyProcessingProgId>braskel.braskelmgr2</bodyProcessingProgId>$2<enabled>true</enabled></endpoint>"
}
cat >"$state/brevla-config.xml" <<XML
$(bench_config_head workers=8 clients=64)
<endpointList>
$(endpoint /QVSOAPSvrCP "<headerProcessingProgIds><progId>jorvane.jorvex2</progId></headerProcessingProgIds>")
$(endpoint /QVSOAPSvrCPOpen "")
</endpointList></configuration>
XML
bench_start_auth "$build"
bench_start_server
# Each run alone, under perf stat for each server (all its threads), so that
# their CPU time, context switches and system calls count per request of that
# run; the passes alternate the runs so that each ratio pairs runs of the same
# moment.
counts=$state/counts
mkdir "$counts"
summary=$counts/summary
events=task-clock,context-switches,raw_syscalls:sys_enter
per_request() {  # perf's file, requests: "CPU µs, switches, system calls"
  awk -F, -v n="$2" '$3 == "task-clock" {t = $1} $3 == "context-switches" {c = $1}
    $3 == "raw_syscalls:sys_enter" {s = $1}
    END {printf "%4.0f us %5.1f sw %5.1f sys", t * 1000 / n, c / n, s / n}' "$1"
}
# Without perf the runs go uncounted.
counted() {
  if command -v perf >/dev/null; then
    perf stat -x, -o "$counts/b" -e "$events" -p "$pid" -- \
      perf stat -x, -o "$counts/j" -e "$events" -p "$auth_pid" -- "$@"
  else
    rm -f "$counts/b" "$counts/j"
    "$@"
  fi
}
for pass in $(seq "$passes"); do
  for run in plain:1 digest:1 plain:16 digest:16; do
    line=$(counted "$build/plugins/digestauth/servertest/jorvane_load" "$port" bench Bench bench \
      "$seconds" "$run")
    n=$(awk '{for (i = 1; i <= NF; i++) if ($i ~ /^requests=/) {split($i, r, "="); print r[2]}}' \
      <<<"$line")
    echo "$line  pass=$pass"
    if [ "${n:-0}" -gt 0 ] && [ -f "$counts/b" ]; then
      echo "         per request: braskel $(per_request "$counts/b" "$n")," \
        "jorvane $(per_request "$counts/j" "$n")"
    fi
    echo "$line" >>"$summary"
  done
done
# digest/plain per client count: mean, min and max of the passes' ratios.
awk '{for (i = 1; i <= NF; i++) {
        if ($i ~ /^clients=/) {split($i, c, "="); k = c[2]; if (k == "") k = $(i + 1)}
        if ($i ~ /^req\/s=/) {split($i, r, "="); v = r[2]; if (v == "") v = $(i + 1)}}
      if ($1 == "plain") p[k] = v
      else if (p[k] > 0) {x = v / p[k]; s[k] += x; n[k]++
        if (!(k in lo) || x < lo[k]) lo[k] = x; if (!(k in hi) || x > hi[k]) hi[k] = x}}
  END {for (k in n) printf "ratio    clients=%-3s digest/plain mean %.2f  min %.2f  max %.2f  (%d passes)\n",
         k, s[k] / n[k], lo[k], hi[k], n[k]}' "$summary" | sort -t= -k2 -n
