#!/usr/bin/env bash
# Run by hand (never by the tests): what a routed request whose rp:path
# carries a routing fault with N empty <at/> in `found` costs the server in
# peak memory, beside the same N <at/> in another header block of an
# otherwise equal request (its rp:path's `found` empty). Both go to the same
# routing receiver, which answers each without content; only where the <at/>
# elements sit differs, so the difference is what reading the path costs.
#
# Each measure is one request to a fresh server (Release build, one worker):
# two small requests of the same shape first (components loaded, WSDL read),
# then the kernel's peak-RSS mark is reset to the resident size
# (/proc/PID/clear_refs) and the measured request sent; printed is the peak
# over that resident size, as bytes and as a multiple of the request's bytes,
# min / median / max over the repeats, and routed over plain per size.
#
# Usage: scripts/routing_path_memory.sh [sizes in KB]   (default: 10 500)
#   QV_REPEATS: fresh servers per size and kind (default 3).
set -euo pipefail
cd "$(dirname "$0")/.."
sizes=("${@:-10 500}")
read -r -a sizes <<<"${sizes[*]}"
for kb in "${sizes[@]}"; do
  case "$kb" in ''|*[!0-9]*) echo "sizes are numbers of KB" >&2; exit 2 ;; esac
done
repeats=${QV_REPEATS:-3}
case "$repeats" in ''|*[!0-9]*|0) echo "QV_REPEATS must be a positive number" >&2; exit 2 ;; esac

scripts/deps.sh
source scripts/bench_server.sh
build=build/release
release_configure "$build"
cmake --build "$build" -j "${CMAKE_BUILD_PARALLEL_LEVEL:-3}" --target braskel regcomp soapstruct \
  dorvish quenlin qvtestplugins hastrel >/dev/null

bench_state qvpathmem
bench_register "$build" message/libquenlin.so wsdl/libdorvish.so soapstruct/libsoapstruct.so \
  server/soap/libqvtestplugins.so plugins/routing/libhastrel.so
cp server/testdata/echo.wsdl "$state/www/"
cat >"$state/brevla-config.xml" <<XML
$(bench_config_head workers=1 watchdog=300)
  <endpointList>$(bench_echo_endpoint /routed urn:qvbench:receiver)</endpointList>
</configuration>
XML


# Sends the warm-up and the measured request of one kind and size to the
# server; prints "request-bytes peak-over-resident-bytes".
cat >"$state/measure.py" <<'PY'
import socket, sys
kind, kb, port, pid = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]

def envelope(ats, in_path):
    found = "<at/>" * ats
    path_found, other = (found, "") if in_path else ("", found)
    return ('<?xml version="1.0" encoding="UTF-8"?>'
            '<E:Envelope xmlns:E="http://schemas.xmlsoap.org/soap/envelope/"><E:Header>'
            '<rp:path xmlns:rp="http://schemas.xmlsoap.org/rp/" '
            'E:actor="http://schemas.xmlsoap.org/soap/actor/next" E:mustUnderstand="1">'
            '<rp:action>urn:qvtest:echo#echoString</rp:action><rp:id>uuid:qvpathmem</rp:id>'
            '<rp:fault><rp:code>820</rp:code><rp:reason>Endpoint Not Reachable</rp:reason>'
            '<found>' + path_found + '</found></rp:fault></rp:path>'
            '<x:log xmlns:x="urn:qvbench:other"><found>' + other + '</found></x:log>'
            '</E:Header><E:Body><m:echoString xmlns:m="urn:qvtest:echo">'
            '<inputString>Hello</inputString></m:echoString></E:Body></E:Envelope>').encode()

def post(body):
    head = ("POST /routed HTTP/1.0\r\nContent-Type: text/xml; charset=utf-8\r\n"
            'SOAPAction: "urn:qvtest:echo#echoString"\r\n'
            "Content-Length: %d\r\n\r\n" % len(body)).encode()
    with socket.create_connection(("127.0.0.1", port), timeout=60) as s:
        s.sendall(head + body)
        reply = b""
        while chunk := s.recv(65536):
            reply += chunk
    status = reply.split(b"\r\n", 1)[0].decode()
    if " 2" not in status[:13]:
        sys.exit("unexpected answer: " + reply[:300].decode(errors="replace"))

def status_kb(key):
    with open("/proc/%s/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])

in_path = kind == "routed"
base = len(envelope(0, in_path))
body = envelope(max(0, (kb * 1024 - base) // 5), in_path)
for _ in range(2):
    post(envelope(16, in_path))
resident = status_kb("VmRSS")
with open("/proc/%s/clear_refs" % pid, "w") as f:
    f.write("5")  # the peak mark starts again from the resident size
post(body)
print(len(body), (status_kb("VmHWM") - resident) * 1024)
PY

echo "Peak memory over the resident size, one request per fresh server ($repeats each):"
printf '%-7s %-7s %9s %13s %13s %13s %22s\n' size kind bytes 'peak min' 'peak median' 'peak max' \
  'x bytes (min-max)'
results="$state/results"
: >"$results"
for kb in "${sizes[@]}"; do
  for kind in plain routed; do
    rows=""
    for _ in $(seq 1 "$repeats"); do
      bench_start_server
      rows+="$(python3 "$state/measure.py" "$kind" "$kb" "$port" "$pid")"$'\n'
      bench_stop_server
    done
    sort -n -k2 <<<"$rows" | awk -v s="${kb}KB" -v k="$kind" -v out="$results" 'NF == 2 {
        n++; bytes = $1; peak[n] = $2 }
      END {
        med = peak[int((n + 1) / 2)]
        printf "%-7s %-7s %9d %13d %13d %13d %8.1f (%5.1f-%5.1f)\n", s, k, bytes, peak[1], med,
          peak[n], med / bytes, peak[1] / bytes, peak[n] / bytes
        print s, k, med / bytes >>out }'
  done
done
echo
echo "routed / plain (medians):"
awk '{x[$1, $2] = $3; if (!($1 in seen)) {seen[$1] = 1; order[++n] = $1}}
  END {for (i = 1; i <= n; i++) {s = order[i]
    printf "%-7s %5.2f  (%.1fx against %.1fx the request bytes)\n", s, x[s, "routed"] / x[s, "plain"],
      x[s, "routed"], x[s, "plain"]}}' "$results"
