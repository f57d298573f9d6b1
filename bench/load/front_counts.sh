#!/usr/bin/env bash
# Counts, rather than times, what one request costs kestrane on each front:
# CPU instructions (valgrind callgrind) per request for a 2 KB body and for a
# 200-event stream, on chat completions (bypass), the Messages native relay
# and the Responses relay, side by side. HTTP/1.1 keep-alive connections, one
# event loop, in front of the benchmark's fake nginx upstream, with the same
# bodies and streams as the load benchmark. Counts hold on a loaded machine
# where timings do not; compare two builds with the same arguments.
#   bench/load/front_counts.sh <kestrane-binary> [requests (2000)] [stream requests (200)] [connections (4)]
#   COUNTS_ROWS: the rows to measure, comma-separated (all): chat, chat-stream,
#     messages, messages-stream, responses, responses-stream
#   COUNTS_KEEP_CALLGRIND: a directory where each row's callgrind dump is kept
#     (<row>.callgrind), for callgrind_annotate
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
kestrane=$(realpath "$1")
requests=${2:-2000}
stream_requests=${3:-200}
connections=${4:-4}
rows=${COUNTS_ROWS:-chat,chat-stream,messages,messages-stream,responses,responses-stream}
for tool in nginx h2load valgrind callgrind_control python3 curl; do
  command -v "$tool" >/dev/null || { echo "$tool not found" >&2; exit 1; }
done
keep=${COUNTS_KEEP_CALLGRIND:-}
[ -n "$keep" ] && mkdir -p "$keep" && keep=$(realpath "$keep")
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

# The load benchmark's bodies and upstream answers (bench.mjs writes the same).
python3 - "$work" <<'PY'
import json, os, sys
work = sys.argv[1]
dump = lambda v: json.dumps(v, separators=(",", ":"), ensure_ascii=False)

def chat_body(size, stream=False):
    head = "Please review this module and explain what could be improved:\n"
    lines, i, length = [], 0, len(head)
    while length < size - 300:
        line = f'    let value_{i} = parse("field_{i}", "\\t{i}\\n") + table[{i % 17}]; // step {i}\n'
        lines.append(line)
        length += len(line) + 3
        i += 1
    body = {"model": "bench-model", "messages": [
        {"role": "system", "content": "You are a careful senior engineer. Answer briefly."},
        {"role": "user", "content": head + "".join(lines)}], "temperature": 0.2, "max_tokens": 512}
    if stream: body["stream"] = True
    return body

def responses_body(size, stream=False):
    chat = chat_body(size)
    body = {"model": "bench-model", "instructions": chat["messages"][0]["content"],
            "input": [{"role": "user", "content": [{"type": "input_text", "text": chat["messages"][1]["content"]}]}],
            "tools": [{"type": "function", "name": "shell", "parameters": {"type": "object",
                       "properties": {"cmd": {"type": "string"}}}, "strict": False}],
            "store": False}
    if stream: body["stream"] = True
    return body

def messages_body(size, stream=False):
    chat = chat_body(size)
    body = {"model": "claude-bench", "max_tokens": 512,
            "system": [{"type": "text", "text": chat["messages"][0]["content"], "cache_control": {"type": "ephemeral"}}],
            "messages": [{"role": "user", "content": [{"type": "text", "text": chat["messages"][1]["content"]}]}],
            "temperature": 0.2}
    if stream: body["stream"] = True
    return body

def chat_stream(events):
    out = ""
    for i in range(events):
        out += "data: " + dump({"id": "chatcmpl-bench", "object": "chat.completion.chunk", "created": 1700000000,
                                "model": "bench-model", "choices": [{"index": 0, "delta": {"content": f"tok{i} "},
                                "finish_reason": None}]}) + "\n\n"
    usage = {"prompt_tokens": 512, "completion_tokens": events, "total_tokens": 512 + events}
    out += "data: " + dump({"id": "chatcmpl-bench", "object": "chat.completion.chunk", "created": 1700000000,
                            "model": "bench-model", "choices": [], "usage": usage}) + "\n\n"
    return out + "data: [DONE]\n\n"

def responses_stream(events):
    seq = [0]
    def ev(kind, fields):
        data = {"type": kind, "sequence_number": seq[0], **fields}
        seq[0] += 1
        return f"event: {kind}\ndata: {dump(data)}\n\n"
    response = lambda status, usage: {"id": "resp_bench", "object": "response", "created_at": 1700000000,
                                      "status": status, "model": "bench-model", "output": [], "usage": usage}
    out = ev("response.created", {"response": response("in_progress", None)})
    for i in range(events - 2):
        out += ev("response.output_text.delta", {"item_id": "msg_bench", "output_index": 0, "content_index": 0,
                                                 "delta": f"tok{i} "})
    return out + ev("response.completed", {"response": response("completed", {
        "input_tokens": 512, "output_tokens": events, "total_tokens": 512 + events})})

def messages_stream(events):
    event = lambda name, data: f"event: {name}\ndata: {dump(data)}\n\n"
    out = event("message_start", {"type": "message_start", "message": {
        "id": "msg_bench", "type": "message", "role": "assistant", "model": "claude-bench", "content": [],
        "stop_reason": None, "stop_sequence": None,
        "usage": {"input_tokens": 512, "output_tokens": 1, "cache_creation_input_tokens": 0, "cache_read_input_tokens": 0}}})
    out += event("content_block_start", {"type": "content_block_start", "index": 0, "content_block": {"type": "text", "text": ""}})
    for i in range(events):
        out += event("content_block_delta", {"type": "content_block_delta", "index": 0,
                                             "delta": {"type": "text_delta", "text": f"tok{i} "}})
    out += event("content_block_stop", {"type": "content_block_stop", "index": 0})
    out += event("message_delta", {"type": "message_delta", "delta": {"stop_reason": "end_turn", "stop_sequence": None},
                                   "usage": {"output_tokens": events}})
    return out + event("message_stop", {"type": "message_stop"})

files = {
    "chat.json": dump(chat_body(2048)), "chat-stream.json": dump(chat_body(2048, True)),
    "responses-body.json": dump(responses_body(2048)), "responses-stream.json": dump(responses_body(2048, True)),
    "messages.json": dump(messages_body(2048)), "messages-stream.json": dump(messages_body(2048, True)),
    "stream-200.sse": chat_stream(200), "responses-200.sse": responses_stream(200),
    "messages-200.sse": messages_stream(200),
    "responses.json": dump({"id": "resp_bench", "object": "response", "status": "completed", "model": "bench-model",
        "output": [{"id": "msg_bench", "type": "message", "role": "assistant", "status": "completed",
                    "content": [{"type": "output_text", "text": "ok", "annotations": []}]}],
        "usage": {"input_tokens": 512, "output_tokens": 2, "total_tokens": 514}}),
    "messages-answer.json": dump({"id": "msg_bench", "type": "message", "role": "assistant", "model": "claude-bench",
        "content": [{"type": "text", "text": "x" * 1500}], "stop_reason": "end_turn", "stop_sequence": None,
        "usage": {"input_tokens": 512, "output_tokens": 300, "cache_creation_input_tokens": 0, "cache_read_input_tokens": 0}}),
}
for name, text in files.items():
    open(os.path.join(work, name), "w").write(text)
PY

upstream_port=$(free_port)
user=""; [ "$(id -u)" = 0 ] && user="user root;"
sed -e "s|@USER@|$user|" -e "s|@WORKERS@|1|" -e "s|@WORK@|$work|g" -e "s|@FIXTURES@|$here|g" \
  -e "s|@PORT@|$upstream_port|" "$here/nginx-upstream.conf.in" >"$work/upstream.conf"
nginx -p "$work" -c "$work/upstream.conf" 2>"$work/upstream.err" &
pids+=($!)
upstream=http://127.0.0.1:$upstream_port

# One kestrane for the plain rows and one for the streams: each front's
# upstream answers one way.
write_config() {  # $1: file, $2: port, $3: upstream-url, $4: messages upstream-url
  cat >"$1" <<YAML
server:
  bind: 127.0.0.1:$2
  upstream-url: $3
  threads: ${COUNTS_THREADS:-1}
llm:
  endpoint: $upstream/llm/v1/chat/completions
routing:
  fast-local-intents: []
logging:
  level: warn
messages:
  mode: native
  upstream-url: $4
YAML
}

wait_up() {  # $1: port
  for _ in $(seq 1 300); do
    curl -s -o /dev/null --max-time 1 "http://127.0.0.1:$1/health" && return 0
    sleep 0.1
  done
  echo "kestrane did not come up" >&2; exit 1
}
stop() {  # $1: pid; SIGTERM, then SIGKILL after 20 s
  kill -TERM "$1" 2>/dev/null || return 0
  for _ in $(seq 1 200); do kill -0 "$1" 2>/dev/null || return 0; sleep 0.1; done
  kill -KILL "$1" 2>/dev/null || true
}

# h2load over HTTP/1.1: $1 port, $2 path, $3 body file, $4 requests, $5 "bypass" or not.
load() {
  local extra=()
  [ "$5" = bypass ] && extra=(-H 'x-kestrane-bypass: true')
  h2load --h1 -n "$4" -c "$connections" -m 1 -d "$3" -H 'content-type: application/json' \
    -H 'authorization: Bearer sk-bench-0123456789' -H 'anthropic-version: 2023-06-01' "${extra[@]}" \
    "http://127.0.0.1:$1$2" >"$work/h2load.out"
  grep -q "$4 succeeded" "$work/h2load.out" && grep -q "status codes: $4 2xx" "$work/h2load.out" || {
    echo "load run failed ($2):" >&2; cat "$work/h2load.out" >&2; exit 1; }
}

cd "$work"
declare -A result
dumps=0
# Measures the rows given as "row|path|body|requests|bypass" on one kestrane
# run under callgrind: warm-up, counters zeroed, the measured requests, dump.
measure() {  # $1: name, $2: upstream-url, $3: messages url, then rows
  local name=$1 up=$2 msg=$3
  shift 3
  local wanted=()
  for r in "$@"; do [[ ",$rows," == *",${r%%|*},"* ]] && wanted+=("$r"); done
  [ ${#wanted[@]} -eq 0 ] && return 0
  local port
  port=$(free_port)
  write_config "$work/$name.yaml" "$port" "$up" "$msg"
  NO_COLOR=1 valgrind --tool=callgrind --instr-atstart=no --callgrind-out-file="$work/cg-$name.out" \
    "$kestrane" -c "$work/$name.yaml" >"$work/$name.log" 2>&1 &
  local cg=$!
  pids+=("$cg")
  wait_up "$port"
  callgrind_control -i on "$cg" >/dev/null 2>&1
  local n=0
  for r in "${wanted[@]}"; do
    IFS='|' read -r row path body count bypass <<<"$r"
    load "$port" "$path" "$work/$body" $((count / 10 + 20)) "$bypass"
    callgrind_control -z "$cg" >/dev/null 2>&1
    load "$port" "$path" "$work/$body" "$count" "$bypass"
    callgrind_control -d "$cg" >/dev/null 2>&1
    n=$((n + 1))
    local dump="$work/cg-$name.out.$n"
    for _ in $(seq 1 150); do
      [ -f "$dump" ] && grep -q '^summary:' "$dump" && break
      sleep 0.2
    done
    grep -q '^summary:' "$dump" 2>/dev/null || { echo "no callgrind dump for $row" >&2; exit 1; }
    result[$row]=$(awk -v n="$count" '/^summary:/ { printf "%.0f", $2 / n }' "$dump")
    [ -n "$keep" ] && cp "$dump" "$keep/$row.callgrind"
  done
  stop "$cg"
}

measure plain "$upstream/v1" "$upstream" \
  "chat|/v1/chat/completions|chat.json|$requests|bypass" \
  "messages|/v1/messages|messages.json|$requests|routed" \
  "responses|/v1/responses|responses-body.json|$requests|bypass"
measure streams "$upstream/sse/v1" "$upstream/msse" \
  "chat-stream|/v1/chat/completions|chat-stream.json|$stream_requests|bypass" \
  "messages-stream|/v1/messages|messages-stream.json|$stream_requests|routed" \
  "responses-stream|/v1/responses|responses-stream.json|$stream_requests|bypass"

echo "instructions per request (callgrind, HTTP/1.1 keep-alive, $connections connections, one loop)"
printf '  %-18s %12s %10s\n' row instructions "x chat"
for row in chat messages responses chat-stream messages-stream responses-stream; do
  [ -n "${result[$row]:-}" ] || continue
  base=${result[chat]:-}
  [[ $row == *-stream ]] && base=${result[chat-stream]:-}
  ratio=""
  [ -n "$base" ] && ratio=$(awk -v a="${result[$row]}" -v b="$base" 'BEGIN { printf "%.2f", a / b }')
  printf '  %-18s %12s %10s\n' "$row" "${result[$row]}" "$ratio"
done
