#!/usr/bin/env bash
# Counts, rather than times, what one bypass request costs kestrane: CPU
# instructions (valgrind callgrind) and system calls (strace -c) per request,
# HTTP/1.1, a 2 KB chat body (or COUNTS_BODY_KB), keep-alive connections, one
# event loop, in front of the benchmark's fake nginx upstream, the egress guard
# on as shipped. Counts hold on a loaded machine where timings do not; compare
# two builds with the same arguments.
#   bench/load/per_request_counts.sh <kestrane-binary> [requests (2000)] [connections (4)]
#   COUNTS_THREADS: event loops (1); COUNTS_BODY_KB: request body size (2);
#   COUNTS_GUARD: on (as shipped) or off, to see what the guard costs;
#   COUNTS_KEEP_CALLGRIND: where to keep the callgrind dump
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
kestrane=$(realpath "$1")
requests=${2:-2000}
connections=${3:-4}
body_kb=${COUNTS_BODY_KB:-2}
guard=${COUNTS_GUARD:-on}
case "$guard" in on) guard_enabled=true ;; off) guard_enabled=false ;; *) echo "COUNTS_GUARD: on or off" >&2; exit 1 ;; esac
for tool in nginx h2load valgrind callgrind_control strace python3; do
  command -v "$tool" >/dev/null || { echo "$tool not found" >&2; exit 1; }
done
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/tmp"
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

upstream_port=$(free_port)
user=""; [ "$(id -u)" = 0 ] && user="user root;"
sed -e "s|@USER@|$user|" -e "s|@WORKERS@|1|" -e "s|@WORK@|$work|g" -e "s|@FIXTURES@|$here|g" \
  -e "s|@PORT@|$upstream_port|" "$here/nginx-upstream.conf.in" >"$work/upstream.conf"
touch "$work/stream-200.sse" "$work/responses.json" "$work/responses-200.sse" "$work/messages-200.sse" \
  "$work/messages-answer.json"
nginx -p "$work" -c "$work/upstream.conf" 2>"$work/upstream.err" &
pids+=($!)

python3 - "$work/body.json" "$body_kb" <<'PY'
import json, sys
lines, i, size = [], 0, int(sys.argv[2]) * 1024 - 250
while sum(len(l) for l in lines) < size:
    lines.append(f'    let value_{i} = parse("field_{i}", "\\t{i}\\n") + table[{i % 17}]; // step {i}\n'); i += 1
body = {"model": "gpt-bench", "messages": [{"role": "system", "content": "You are a careful reviewer."},
        {"role": "user", "content": "Please review this module:\n" + "".join(lines)}]}
open(sys.argv[1], "w").write(json.dumps(body))
PY

port=$(free_port)
cat >"$work/kestrane.yaml" <<YAML
server:
  bind: 127.0.0.1:$port
  upstream-url: http://127.0.0.1:$upstream_port/v1
  threads: ${COUNTS_THREADS:-1}
llm:
  endpoint: http://127.0.0.1:$upstream_port/llm/v1/chat/completions
routing:
  fast-local-intents: []
logging:
  level: warn
egress-guard:
  enabled: $guard_enabled
YAML

load() {  # $1: requests
  h2load --h1 -n "$1" -c "$connections" -m 1 -d "$work/body.json" -H 'content-type: application/json' \
    -H 'authorization: Bearer sk-bench-0123456789' -H 'x-kestrane-bypass: true' \
    "http://127.0.0.1:$port/v1/chat/completions" >"$work/h2load.out"
  grep -q "$1 succeeded" "$work/h2load.out" || { echo "load run failed:" >&2; cat "$work/h2load.out" >&2; exit 1; }
}
wait_up() {
  for _ in $(seq 1 300); do
    curl -s -o /dev/null --max-time 1 "http://127.0.0.1:$port/health" && return 0
    sleep 0.1
  done
  echo "kestrane did not come up" >&2; exit 1
}

stop() {  # $1: pid; SIGTERM, then SIGKILL after 20 s
  kill -TERM "$1" 2>/dev/null || return 0
  for _ in $(seq 1 200); do kill -0 "$1" 2>/dev/null || return 0; sleep 0.1; done
  kill -KILL "$1" 2>/dev/null || true
}
cd "$work"

# Instructions: collection is switched on after a warm-up (pools filled,
# caches grown) and the totals are dumped after the measured requests.
NO_COLOR=1 valgrind --tool=callgrind --instr-atstart=no --callgrind-out-file="$work/cg.out" \
  "$kestrane" -c "$work/kestrane.yaml" >"$work/cg.log" 2>&1 &
cg=$!
pids+=("$cg")
wait_up
load 200
callgrind_control -i on "$cg" >/dev/null
load "$requests"
callgrind_control -d "$cg" >/dev/null
# The dump holds the measured requests only (collection was off before).
dump=""
for _ in $(seq 1 100); do
  dump=$(ls "$work"/cg.out.* 2>/dev/null | head -1)
  [ -n "$dump" ] && grep -q '^summary:' "$dump" && break
  sleep 0.2
done
[ -n "$dump" ] || { echo "no callgrind dump" >&2; exit 1; }
total_ir=$(awk '/^summary:/ {print $2}' "$dump")
[ -n "${COUNTS_KEEP_CALLGRIND:-}" ] && cp "$dump" "$COUNTS_KEEP_CALLGRIND"
stop "$cg"

# System calls: strace attaches to every thread after a warm-up and leaves
# after the measured requests, so start-up is not counted. A port of its own:
# the process above may linger.
port=$(free_port)
sed -i "s|bind: 127.0.0.1:.*|bind: 127.0.0.1:$port|" "$work/kestrane.yaml"
NO_COLOR=1 "$kestrane" -c "$work/kestrane.yaml" >"$work/st.log" 2>&1 &
traced=$!
pids+=("$traced")
wait_up
load 200
threads=$(ls "/proc/$traced/task" | paste -sd, -)
strace -f -c -o "$work/strace.out" -p "$threads" 2>"$work/strace.err" &
st=$!
pids+=("$st")
for _ in $(seq 1 100); do  # attached once it reports every thread
  [ "$(grep -c 'attached' "$work/strace.err")" -ge "$(echo "$threads" | tr ',' '\n' | wc -l)" ] && break
  sleep 0.1
done
load "$requests"
kill -INT "$st"
wait "$st" 2>/dev/null || true
stop "$traced"

echo "requests measured: $requests over $connections keep-alive connections (HTTP/1.1, $body_kb KB, bypass, guard $guard)"
awk -v n="$requests" -v ir="$total_ir" 'BEGIN { printf "instructions per request: %.0f\n", ir / n }'
echo "system calls per request:"
awk -v n="$requests" '$1 ~ /^[0-9.]+$/ && NF >= 5 { printf "  %-16s %7.2f\n", $NF, $4 / n }' "$work/strace.out" |
  sort -k2 -nr | head -14
