#!/usr/bin/env bash
# DIME benchmark of the client library, run by hand (never by the tests): the
# server with the message object, WSDL reader and the test plug-ins on a
# loopback port, and client_proxy_benchmark posting a 64 MB attachment through
# SoapProxy to an endpoint that answers with text (/up) and to the DIME echo
# (/svc). Prints MB/s each way and the client's peak resident memory. Then
# the same body bytes posted by curl, passes interleaved: the client's rate
# over curl's, five posts back to back from one process timed by curl itself
# (the line paths_bench.sh reads); beside it, against five curl processes.
# Loopback only; each benchmark runs a fixed number of posts.
#
# Usage: scripts/client_dime_bench.sh
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh
source scripts/bench_server.sh
build=build/release
release_configure "$build"
cmake --build "$build" -j 2 --target braskel regcomp soapstruct dorvish quenlin qvtestplugins \
  client_proxy_benchmark

bench_state qvclientbench
bench_register "$build" message/libquenlin.so wsdl/libdorvish.so soapstruct/libsoapstruct.so \
  server/soap/libqvtestplugins.so
cp server/testdata/doc.wsdl "$state/www/"
endpoint() {
  echo "<endpoint><requestURI>$1</requestURI><enabled>true</enabled>
    <wsdlDocURL>file://$state/www/doc.wsdl</wsdlDocURL>
    <wsdlService>DocService</wsdlService><wsdlPort>DocPort</wsdlPort>
    <bodyProcessingProgId>$2</bodyProcessingProgId></endpoint>"
}
cat >"$state/brevla-config.xml" <<XML
$(bench_config_head workers=2 timeout=300)
  <endpointList>$(endpoint /up QvTest.Doc)$(endpoint /svc QvTest.DimeEcho)</endpointList>
</configuration>
XML

bench_start_server

QV_BENCH_PORT=$port timeout 600 "$build/client/client_proxy_benchmark"

# The client's request body exactly as it sends it: a one-shot listener keeps
# the body of each post (the benchmark's five uploads) and answers with text.
body="$state/body.dime"
capture_port_file="$state/capture.port"
python3 - "$body" "$capture_port_file" <<'PY' &
import socket, sys
out, port_file = sys.argv[1], sys.argv[2]
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(1)
open(port_file, "w").write(str(s.getsockname()[1]))
for _ in range(5):
    c, _ = s.accept()
    data = b""
    while b"\r\n\r\n" not in data:
        data += c.recv(65536)
    head, rest = data.split(b"\r\n\r\n", 1)
    length = next(int(l.split(b":")[1]) for l in head.split(b"\r\n")
                  if l.lower().startswith(b"content-length:"))
    with open(out, "wb") as f:
        f.write(rest)
        got = len(rest)
        while got < length:
            piece = c.recv(1 << 20)
            if not piece:
                break
            f.write(piece); got += len(piece)
    c.sendall(b"HTTP/1.0 200 OK\r\nContent-Type: text/xml\r\n\r\n<a/>")
    c.close()
PY
capture=$!
for _ in $(seq 1 100); do [ -s "$capture_port_file" ] && break; sleep 0.05; done
QV_BENCH_PORT=$(cat "$capture_port_file") "$build/client/client_proxy_benchmark" \
  --benchmark_filter=BM_Upload >/dev/null
wait "$capture"

client_post() {
  QV_BENCH_PORT=$port "$build/client/client_proxy_benchmark" --benchmark_filter=BM_Upload \
    --benchmark_out="$state/run.json" --benchmark_out_format=json >/dev/null 2>&1
  python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["benchmarks"][0]["real_time"]/1000)' \
    "$state/run.json"
}
# curl's five posts as the client's go: back to back from one process, each
# timed by curl itself (its process start and the reading of the body file
# stay outside, as the client's start and attachment do); then five curl
# processes, each timed by itself and as a whole process. Per post.
curl_post() {
  local args=(-s --http1.0 -H 'Content-Type: application/dime' -H 'SOAPAction: "urn:a"'
    -H 'Expect:' --data-binary @"$body")
  local url="http://127.0.0.1:$port/up" start end
  curl "${args[@]}" -w '%{time_total}\n' -o /dev/null "$url" -o /dev/null "$url" \
    -o /dev/null "$url" -o /dev/null "$url" -o /dev/null "$url" |
    awk '{t += $1} END {printf "%.4f ", t / NR}'
  start=$(date +%s.%N)
  for _ in 1 2 3 4 5; do
    curl "${args[@]}" -w '%{time_total}\n' -o /dev/null "$url"
  done | awk '{t += $1} END {printf "%.4f ", t / NR}'
  end=$(date +%s.%N)
  echo "$start $end" | awk '{printf "%.4f\n", ($2 - $1) / 5}'
}
client_s=(); curl_s=(); curl_single_s=(); curl_process_s=()
for pass in 1 2 3 4 5; do
  client_s+=("$(client_post)")
  read -r together single process < <(curl_post)
  curl_s+=("$together"); curl_single_s+=("$single"); curl_process_s+=("$process")
done
python3 - "$(stat -c %s "$body")" "${client_s[*]}" "${curl_s[*]}" "${curl_single_s[*]}" \
  "${curl_process_s[*]}" <<'PY'
import statistics, sys
size = int(sys.argv[1]) / 1e6
client, curl, single, process = ([float(x) for x in a.split()] for a in sys.argv[2:6])
c, k = statistics.median(client), statistics.median(curl)
print(f"body {size:.1f} MB; seconds per post, client {[round(x, 4) for x in client]}, "
      f"curl {curl}; curl in five processes {single}, with their processes {process}")
print(f"curl in five processes: rate {statistics.median(single) / c:.2f}, "
      f"with their start and body file read {statistics.median(process) / c:.2f}")
print(f"client {size / c:.0f} MB/s, curl {size / k:.0f} MB/s, client/curl rate {k / c:.2f}")
PY
