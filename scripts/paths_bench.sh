#!/usr/bin/env bash
# Run by hand (never by the tests): each costly path against its reference in
# one run, by calling the benchmark scripts beside this one, then one table of
# the ratios:
#   routed receiver against the plain endpoint, and the intermediary against
#     the routed receiver it forwards to, 1/16/64 connections
#     (soap_load_bench.sh, its routing part, interleaved passes); with
#     QV_RECEIVER_CPUS (and QV_SERVER_CPUS) also the intermediary and the
#     nginx relay against a receiver in a process of its own;
#   digest-authenticated management read against the plain read, 1 and 16
#     clients (digest_load_bench.sh);
#   10,000-struct echoStringArray against the gSOAP echo server, 1 and 8
#     connections (soap_load_bench.sh, its peer part);
#   the client library's 64 MB DIME post against curl's post of the same
#     bytes (client_dime_bench.sh).
# Each script's own output is kept in a folder that is named at the end.
#
# Usage: scripts/paths_bench.sh [seconds per run] [paths]
#   seconds: default 5; paths: a comma list of routing, digest, large and
#   client (default all of them). QV_PASSES is handed to the routing part.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-5}
case "$seconds" in ''|*[!0-9]*) echo "seconds must be a number" >&2; exit 2 ;; esac
paths=${2:-routing,digest,large,client}
for p in ${paths//,/ }; do
  case "$p" in routing|digest|large|client) ;; *) echo "unknown path: $p" >&2; exit 2 ;; esac
done
want() { [[ ",$paths," == *",$1,"* ]]; }

logs=$(mktemp -d /tmp/qvpaths.XXXXXX)
table="$logs/table"
: >"$table"
row() {  # path reference connections ratio target
  printf '%-26s %-22s %6s %18s %8s\n' "$@" >>"$table"
}
# Runs one script into its log; a failed script leaves a row saying so.
run() {  # log command...
  local log="$logs/$1"
  shift
  echo "== $* (log: $log)" >&2
  if ! "$@" >"$log" 2>&1; then
    echo "   failed; the end of its log:" >&2
    tail -n 5 "$log" >&2
    return 1
  fi
}

if want routing; then
  if run routing.log scripts/soap_load_bench.sh "$seconds" routing; then
    # conns plain routed mid routed/plain (min-max) mid/plain (min-max)
    # mid/routed (min-max) refused ...; the intermediary's reference is the
    # receiver it forwards to, called directly.
    awk '/^Routing beside the plain endpoint/ {on = 1; next}
      on && NF == 0 {on = 0}
      on && $1 ~ /^[0-9]+$/ {print $1, $5, $6, $9, $10, $11}' "$logs/routing.log" |
      while read -r conns routed rspread mid mspread refused; do
        row "routed receiver" "plain endpoint" "$conns" "$routed $rspread" "0.7"
        # One server does both halves of a forward here: at most 0.5.
        row "intermediary (/mid)" "routed receiver" "$conns" "$mid $mspread" "-"
        [ "$refused" = 0 ] || row "  forwards refused" "" "$conns" "$refused" "0"
      done
    # With QV_RECEIVER_CPUS: the receiver in a process of its own, called
    # directly, through the intermediary and through the nginx relay.
    awk '/^The receiver in a process of its own/ {on = 1; next}
      on && NF == 0 {on = 0}
      on && $1 ~ /^[0-9]+$/ {print $1, $4, $5, $6, (NF >= 11 ? $10 " " $11 : "")}' \
      "$logs/routing.log" |
      while read -r conns mid mspread refused relay; do
        row "intermediary, own receiver" "receiver called direct" "$conns" "$mid $mspread" "0.6"
        [ "$refused" = 0 ] || row "  forwards refused" "" "$conns" "$refused" "0"
        [ -z "$relay" ] || row "  nginx relay" "receiver called direct" "$conns" "$relay" "-"
      done
  else
    row "routed receiver" "plain endpoint" "-" "failed" "0.7"
  fi
fi

if want digest; then
  if run digest.log scripts/digest_load_bench.sh "$seconds"; then
    # The script's own summary of its passes:
    # "ratio clients=1 digest/plain mean 0.31 min 0.26 max 0.35 (3 passes)".
    awk '$1 == "ratio" {split($2, c, "="); printf "%s %s (%s-%s)\n", c[2], $5, $7, $9}' \
      "$logs/digest.log" |
      sort -n | while read -r clients ratio spread; do
        row "digest read" "plain read" "$clients" "$ratio $spread" \
          "$([ "$clients" = 1 ] && echo 0.5 || echo 0.3)"
      done
  else
    row "digest read" "plain read" "-" "failed" "0.5/0.3"
  fi
fi

if want large; then
  if QV_CASES=structArray10000:1,structArray10000:8 \
    run large.log scripts/soap_load_bench.sh "$seconds" peer; then
    # case conns peer-r/s our-r/s ratio ...
    awk '$1 == "structArray10000" && $5 ~ /^[0-9.]+$/ {print $2, $5}' "$logs/large.log" |
      while read -r conns ratio; do
        row "10,000-struct array" "gSOAP echo server" "$conns" "$ratio" \
          "$([ "$conns" = 8 ] && echo 0.8 || echo -)"
      done
  else
    row "10,000-struct array" "gSOAP echo server" "-" "failed" "0.8"
  fi
fi

if want client; then
  if run client.log scripts/client_dime_bench.sh; then
    ratio=$(sed -n 's/.*client\/curl rate \([0-9.]*\).*/\1/p' "$logs/client.log" | tail -n 1)
    row "client 64 MB DIME post" "curl, same bytes" "1" "${ratio:-unread}" "0.9"
  else
    row "client 64 MB DIME post" "curl, same bytes" "-" "failed" "0.9"
  fi
fi

echo
printf '%-26s %-22s %6s %18s %8s\n' path reference conns 'ratio (min-max)' target
cat "$table"
echo "(each script's output: $logs)"
