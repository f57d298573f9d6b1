// Side-by-side load benchmark of kestrane against nginx as a plain reverse proxy,
// both in front of the same fake upstream, everything on 127.0.0.1.
// Started by scripts/bench, which builds the binaries and passes their paths:
//   node bench/load/bench.mjs <kestrane> <sse_probe>
// Every figure that matters is a ratio of two runs made side by side, in
// alternating order, in this one invocation: absolute numbers depend on the
// machine and on whatever else runs on it.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { Processes, freePort } from '../../scripts/lib/processes.mjs';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const [KESTRANE, PROBE] = process.argv.slice(2);
if (!KESTRANE || !PROBE) {
  console.error('usage: node bench.mjs <kestrane-binary> <sse_probe-binary>');
  process.exit(2);
}

const envNum = (name, dflt) => {
  const v = process.env[name];
  if (v === undefined || v === '') return dflt;
  const n = Number(v);
  if (!Number.isFinite(n) || n <= 0) throw new Error(`${name} must be a positive number, got ${v}`);
  return n;
};
const CPUS = os.availableParallelism ? os.availableParallelism() : os.cpus().length;
const CFG = {
  duration: envNum('BENCH_DURATION', 6),
  rounds: envNum('BENCH_ROUNDS', 3),
  connections: envNum('BENCH_CONNECTIONS', 64),
  wrkThreads: envNum('BENCH_WRK_THREADS', Math.min(2, CPUS)),
  workers: envNum('BENCH_WORKERS', CPUS),
  sseRequests: envNum('BENCH_SSE_REQUESTS', 10),
  sseEvents: envNum('BENCH_SSE_EVENTS', 200),
  sseIntervalUs: envNum('BENCH_SSE_INTERVAL_US', 1000),
  streams: envNum('BENCH_STREAMS', 1000),
  holdSecs: envNum('BENCH_HOLD_SECS', 4),
  churnRounds: envNum('BENCH_CHURN_ROUNDS', 8),
  churnSettleSecs: envNum('BENCH_CHURN_SETTLE_SECS', 3),
  logLevel: process.env.BENCH_KESTRANE_LOG || 'warn',
  sections: (process.env.BENCH_SECTIONS || 'http1,h2,sse,streams,routed,tls,responses,messages').split(',').map((s) => s.trim()),
  keepWork: process.env.BENCH_KEEP_WORK === '1',
};
const KNOWN_SECTIONS = ['http1', 'h2', 'sse', 'streams', 'routed', 'tls', 'responses', 'messages'];
for (const s of CFG.sections) {
  if (!KNOWN_SECTIONS.includes(s)) throw new Error(`unknown section ${s} (known: ${KNOWN_SECTIONS.join(',')})`);
}
const LOAD_AT_START = os.loadavg().map((x) => x.toFixed(2)).join(' ');

// The core counts at which the http1, responses and messages sections run,
// with as many nginx workers as kestrane event loops: 2, 4 and all CPUs, each
// at most what the machine has (a 2-core machine runs the 2-core pass only).
const CORE_COUNTS = (() => {
  const counts = (process.env.BENCH_CORES || '2,4,all')
    .split(',')
    .map((x) => x.trim())
    .map((x) => (x === 'all' ? CPUS : Number(x)))
    .filter((n) => Number.isInteger(n) && n >= 1 && n <= CPUS);
  return [...new Set(counts)].sort((a, b) => a - b);
})();

// The pass being run: the workers of both proxies, and the CPU sets. With two
// CPUs or more left over, the proxies run on CPUs 0..n-1 (one proxy at a time:
// the runs alternate) and the load generators and the fake upstream on the
// rest; otherwise nothing is pinned.
const RUN = { cores: CPUS, workers: CFG.workers, proxyCpus: null, loadCpus: null };
function setPass(cores) {
  RUN.cores = cores ?? CPUS;
  RUN.workers = cores ?? CFG.workers;
  const separate = cores !== undefined && CPUS - cores >= 2;
  RUN.proxyCpus = separate ? `0-${cores - 1}` : null;
  RUN.loadCpus = separate ? `${cores}-${CPUS - 1}` : null;
}
// A command run on one of the pass's CPU sets ('proxy' or 'load').
function pinned(which, cmd, args) {
  const cpus = which === 'proxy' ? RUN.proxyCpus : RUN.loadCpus;
  return cpus ? ['taskset', ['-c', cpus, cmd, ...args]] : [cmd, args];
}
const CLK_TCK = 100; // USER_HZ on Linux; /proc/<pid>/stat counts in these ticks

// Everything here talks to 127.0.0.1 directly: no proxy from the caller's
// environment may sit in between (kestrane, curl and openssl all honour them).
const BASE_ENV = Object.fromEntries(
  Object.entries(process.env).filter(([k]) => !/^(https?|all|no)_proxy$/i.test(k)),
);

const WORK = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrane-bench-'));
fs.mkdirSync(path.join(WORK, 'tmp'));

// ---------------------------------------------------------------------------
// Processes: everything started here is remembered by pid and stopped on exit.

const processes = new Processes(WORK, BASE_ENV);
const startProcess = (...args) => processes.start(...args);
const stopProcess = (child, graceMs) => processes.stop(child, graceMs);

process.on('exit', () => {
  processes.stopAllNow();
  if (!CFG.keepWork) fs.rmSync(WORK, { recursive: true, force: true });
});
for (const sig of ['SIGINT', 'SIGTERM', 'SIGHUP']) {
  process.on(sig, () => {
    console.error(`\nbench: ${sig}, stopping everything started`);
    process.exit(130);
  });
}

// Runs a command to completion, bounded in time; resolves with its output.
function runCommand(name, cmd, args, { timeoutMs, env, pin } = {}) {
  if (pin) [cmd, args] = pinned(pin, cmd, args);
  return new Promise((resolve) => {
    const child = spawn(cmd, args, {
      stdio: ['ignore', 'pipe', 'pipe'],
      env: { ...BASE_ENV, ...env },
    });
    processes.track(name, child);
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (d) => (stdout += d));
    child.stderr.on('data', (d) => (stderr += d));
    const timer = setTimeout(() => child.kill('SIGKILL'), timeoutMs);
    child.on('exit', (code, signal) => {
      clearTimeout(timer);
      processes.untrack(child);
      resolve({ code, signal, stdout, stderr });
    });
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function waitHttp(url, child, { timeoutMs = 15000, http2 = false, cacert } = {}) {
  const deadline = Date.now() + timeoutMs;
  while (Date.now() < deadline) {
    if (!processes.has(child)) return false;
    const args = ['-s', '-o', '/dev/null', '-w', '%{http_code}', '--max-time', '1'];
    if (http2) args.push('--http2-prior-knowledge');
    if (cacert) args.push('--cacert', cacert);
    const r = await runCommand('curl', 'curl', [...args, url], { timeoutMs: 3000 });
    if (r.stdout.trim() === '200') return true;
    await sleep(100);
  }
  return false;
}

// ---------------------------------------------------------------------------
// /proc readings.

function childrenOf(pid) {
  const out = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      if (Number(fields[1]) === pid) out.push(Number(entry));
    } catch {
      // process ended meanwhile
    }
  }
  return out;
}

// The processes that make up a proxy: kestrane is one process; nginx is its
// master and the workers.
function proxyPids(proxy) {
  return proxy.kind === 'nginx' ? [proxy.child.pid, ...childrenOf(proxy.child.pid)] : [proxy.child.pid];
}

function cpuTicks(pids) {
  let total = 0;
  for (const pid of pids) {
    try {
      const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      total += Number(fields[11]) + Number(fields[12]); // utime, stime
    } catch {
      // gone
    }
  }
  return total;
}

function fdCount(pid) {
  try {
    return fs.readdirSync(`/proc/${pid}/fd`).length;
  } catch {
    return NaN;
  }
}

function rssKiB(pids) {
  let total = 0;
  for (const pid of pids) {
    try {
      const m = /VmRSS:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'));
      if (m) total += Number(m[1]);
    } catch {
      // gone
    }
  }
  return total;
}

// ---------------------------------------------------------------------------
// Fixtures.

function fill(template, values) {
  return template.replace(/@([A-Z0-9_]+)@/g, (m, key) => {
    if (!(key in values)) throw new Error(`no value for ${m}`);
    return String(values[key]);
  });
}

// A chat body of about `size` bytes: a system prompt and a user message made of
// source-code-like lines (quotes, backslashes and line feeds to escape).
function chatBody(size, { stream = false } = {}) {
  const lines = [];
  let i = 0;
  const head = 'Please review this module and explain what could be improved:\n';
  let length = head.length;
  while (length < size - 300) {
    const line = `    let value_${i} = parse("field_${i}", "\\t${i}\\n") + table[${i % 17}]; // step ${i}\n`;
    lines.push(line);
    length += line.length + 3; // roughly the escapes
    i += 1;
  }
  const body = {
    model: 'bench-model',
    messages: [
      { role: 'system', content: 'You are a careful senior engineer. Answer briefly.' },
      { role: 'user', content: head + lines.join('') },
    ],
    temperature: 0.2,
    max_tokens: 512,
  };
  if (stream) body.stream = true;
  return JSON.stringify(body);
}

function sseStream(events) {
  let out = '';
  for (let i = 0; i < events; i++) {
    const chunk = {
      id: 'chatcmpl-bench',
      object: 'chat.completion.chunk',
      created: 1700000000,
      model: 'bench-model',
      choices: [{ index: 0, delta: { content: `tok${i} ` }, finish_reason: null }],
    };
    out += `data: ${JSON.stringify(chunk)}\n\n`;
  }
  const usage = { prompt_tokens: 512, completion_tokens: events, total_tokens: 512 + events };
  out += `data: ${JSON.stringify({ id: 'chatcmpl-bench', object: 'chat.completion.chunk', created: 1700000000, model: 'bench-model', choices: [], usage })}\n\n`;
  out += 'data: [DONE]\n\n';
  return out;
}

// A Responses API body of about `size` bytes: instructions, one user input item
// of source-code-like text and a function tool.
function responsesBody(size, { stream = false } = {}) {
  const chat = JSON.parse(chatBody(size));
  const body = {
    model: 'bench-model',
    instructions: chat.messages[0].content,
    input: [{ role: 'user', content: [{ type: 'input_text', text: chat.messages[1].content }] }],
    tools: [{ type: 'function', name: 'shell', parameters: { type: 'object', properties: { cmd: { type: 'string' } } }, strict: false }],
    store: false,
  };
  if (stream) body.stream = true;
  return JSON.stringify(body);
}

// A Messages body of about `size` bytes, with the same text as the chat bodies.
function messagesBody(size, { stream = false } = {}) {
  const chat = JSON.parse(chatBody(size));
  const body = {
    model: 'claude-bench',
    max_tokens: 512,
    system: [{ type: 'text', text: chat.messages[0].content, cache_control: { type: 'ephemeral' } }],
    messages: [{ role: 'user', content: [{ type: 'text', text: chat.messages[1].content }] }],
    temperature: 0.2,
  };
  if (stream) body.stream = true;
  return JSON.stringify(body);
}

// A Responses event stream with `events` text deltas and the final event with usage.
function responsesStream(events) {
  let seq = 0;
  const ev = (type, fields) => `event: ${type}\ndata: ${JSON.stringify({ type, sequence_number: seq++, ...fields })}\n\n`;
  const response = (status, usage) => ({ id: 'resp_bench', object: 'response', created_at: 1700000000, status, model: 'bench-model', output: [], usage });
  let out = ev('response.created', { response: response('in_progress', null) });
  for (let i = 0; i < events - 2; i++) {
    out += ev('response.output_text.delta', { item_id: 'msg_bench', output_index: 0, content_index: 0, delta: `tok${i} ` });
  }
  out += ev('response.completed', { response: response('completed', { input_tokens: 512, output_tokens: events, total_tokens: 512 + events }) });
  return out;
}

function messagesStream(events) {
  const event = (name, data) => `event: ${name}\ndata: ${JSON.stringify(data)}\n\n`;
  let out = event('message_start', {
    type: 'message_start',
    message: { id: 'msg_bench', type: 'message', role: 'assistant', model: 'claude-bench', content: [],
      stop_reason: null, stop_sequence: null,
      usage: { input_tokens: 512, output_tokens: 1, cache_creation_input_tokens: 0, cache_read_input_tokens: 0 } },
  });
  out += event('content_block_start', { type: 'content_block_start', index: 0, content_block: { type: 'text', text: '' } });
  for (let i = 0; i < events; i++) {
    out += event('content_block_delta', { type: 'content_block_delta', index: 0, delta: { type: 'text_delta', text: `tok${i} ` } });
  }
  out += event('content_block_stop', { type: 'content_block_stop', index: 0 });
  out += event('message_delta', { type: 'message_delta', delta: { stop_reason: 'end_turn', stop_sequence: null }, usage: { output_tokens: events } });
  out += event('message_stop', { type: 'message_stop' });
  return out;
}

const BODIES = {};
function writeFixtures() {
  const specs = { '2 KB': [2048, false], '100 KB': [102400, false], 'stream 2 KB': [2048, true] };
  for (const [label, [size, stream]] of Object.entries(specs)) {
    const file = path.join(WORK, `body-${size}${stream ? '-stream' : ''}.json`);
    fs.writeFileSync(file, chatBody(size, { stream }));
    BODIES[label] = file;
  }
  fs.writeFileSync(path.join(WORK, 'stream-200.sse'), sseStream(200));
  for (const [label, stream] of [['responses 2 KB', false], ['responses stream 2 KB', true]]) {
    const file = path.join(WORK, `responses-2048${stream ? '-stream' : ''}.json`);
    fs.writeFileSync(file, responsesBody(2048, { stream }));
    BODIES[label] = file;
  }
  fs.writeFileSync(path.join(WORK, 'responses.json'), JSON.stringify({
    id: 'resp_bench', object: 'response', status: 'completed', model: 'bench-model',
    output: [{ id: 'msg_bench', type: 'message', role: 'assistant', status: 'completed', content: [{ type: 'output_text', text: 'ok', annotations: [] }] }],
    usage: { input_tokens: 512, output_tokens: 2, total_tokens: 514 },
  }));
  fs.writeFileSync(path.join(WORK, 'responses-200.sse'), responsesStream(200));
  for (const [label, stream] of [['messages 2 KB', false], ['messages stream 2 KB', true]]) {
    const file = path.join(WORK, `messages-2048${stream ? '-stream' : ''}.json`);
    fs.writeFileSync(file, messagesBody(2048, { stream }));
    BODIES[label] = file;
  }
  fs.writeFileSync(path.join(WORK, 'messages-200.sse'), messagesStream(200));
  fs.writeFileSync(path.join(WORK, 'messages-answer.json'), JSON.stringify({
    id: 'msg_bench', type: 'message', role: 'assistant', model: 'claude-bench',
    content: [{ type: 'text', text: 'x'.repeat(1500) }], stop_reason: 'end_turn', stop_sequence: null,
    usage: { input_tokens: 512, output_tokens: 300, cache_creation_input_tokens: 0, cache_read_input_tokens: 0 },
  }));
}

// ---------------------------------------------------------------------------
// The servers.

const nginxUser = process.getuid && process.getuid() === 0 ? 'user root;' : '';

async function startNginx(name, template, values, checkUrl, { cacert, pin = 'proxy' } = {}) {
  const conf = path.join(WORK, `${name}.conf`);
  fs.writeFileSync(
    conf,
    fill(fs.readFileSync(path.join(HERE, template), 'utf8'), {
      USER: nginxUser,
      WORK,
      FIXTURES: HERE,
      WORKERS: RUN.workers,
      NAME: name,
      ...values,
    }),
  );
  const child = startProcess(name, ...pinned(pin, 'nginx', ['-p', WORK, '-c', conf]));
  if (!(await waitHttp(checkUrl, child, { cacert }))) {
    throw new Error(`${name} did not come up; see ${path.join(WORK, name + '.log')} and its error log`);
  }
  return { kind: 'nginx', name: 'nginx', child };
}

async function startKestrane(name, { upstreamUrl, llmEndpoint, caFile = '', messagesMode = 'native', messagesUrl = 'https://api.anthropic.com' }) {
  const port = await freePort();
  const conf = path.join(WORK, `${name}.yaml`);
  fs.writeFileSync(
    conf,
    fill(fs.readFileSync(path.join(HERE, 'kestrane.yaml.in'), 'utf8'), {
      PORT: port,
      UPSTREAM_URL: upstreamUrl,
      LLM_ENDPOINT: llmEndpoint,
      CA_FILE: caFile,
      LOG_LEVEL: CFG.logLevel,
      MESSAGES_MODE: messagesMode,
      MESSAGES_URL: messagesUrl,
      THREADS: RUN.workers,
    }),
  );
  const child = startProcess(name, ...pinned('proxy', KESTRANE, ['-c', conf]), { env: { NO_COLOR: '1' } });
  if (!(await waitHttp(`http://127.0.0.1:${port}/health`, child))) {
    const log = fs.readFileSync(path.join(WORK, `${name}.log`), 'utf8');
    throw new Error(`kestrane (${name}) did not answer /health:\n${log.slice(-2000)}`);
  }
  return { kind: 'kestrane', name: 'kestrane', child, port };
}

async function startProbeUpstream() {
  const portFile = path.join(WORK, 'probe.port');
  // Each pass starts its own probe: an earlier pass's file names a port no longer served.
  fs.rmSync(portFile, { force: true });
  const child = startProcess('probe-upstream', ...pinned('load', PROBE, [
    'upstream',
    '--port-file', portFile,
    '--events', String(CFG.sseEvents),
    '--interval-us', String(CFG.sseIntervalUs),
    '--drip-ms', '1000',
  ]));
  const deadline = Date.now() + 5000;
  while (!fs.existsSync(portFile)) {
    if (Date.now() > deadline || !processes.has(child)) throw new Error('sse_probe upstream did not start');
    await sleep(20);
  }
  return { child, port: Number(fs.readFileSync(portFile, 'utf8').trim()) };
}

// ---------------------------------------------------------------------------
// Load generators. Each returns { rps, p50, p99 (us), cpu (us per request), ok, note }.

function parseFields(line) {
  const out = {};
  for (const m of line.matchAll(/(\w+)=([-\d.]+)/g)) out[m[1]] = Number(m[2]);
  return out;
}

async function measured(proxy, fn) {
  const pids = proxy ? proxyPids(proxy) : [];
  const before = cpuTicks(pids);
  const result = await fn();
  const ticks = cpuTicks(pids) - before;
  if (proxy && result.requests > 0) result.cpu = (ticks * 1e6) / CLK_TCK / result.requests;
  return result;
}

async function wrk(url, { body, connections, bypass = true, duration = CFG.duration }) {
  const threads = Math.min(CFG.wrkThreads, connections);
  const r = await runCommand(
    'wrk',
    'wrk',
    ['-t', String(threads), '-c', String(connections), '-d', `${duration}s`, '--timeout', '10s',
      '-s', path.join(HERE, 'chat.lua'), url],
    { timeoutMs: (duration + 30) * 1000, env: { BENCH_BODY: body, BENCH_BYPASS: bypass ? '1' : '0' }, pin: 'load' },
  );
  const line = r.stdout.split('\n').find((l) => l.startsWith('RESULT '));
  if (!line) return { ok: false, requests: 0, note: `wrk failed: ${(r.stderr || r.stdout).trim().slice(0, 200)}` };
  const f = parseFields(line);
  const errors = f.connect_errors + f.read_errors + f.write_errors + f.status_errors + f.timeouts;
  return {
    ok: errors === 0 && f.requests > 0,
    requests: f.requests,
    rps: f.requests / (f.duration_us / 1e6),
    p50: f.p50_us,
    p99: f.p99_us,
    note: errors ? `${errors} errors (status ${f.status_errors}, timeout ${f.timeouts}, read ${f.read_errors})` : '',
  };
}

async function h2load(url, { body, streams }) {
  const logFile = path.join(WORK, 'h2load-requests.log');
  fs.rmSync(logFile, { force: true });
  const clients = Math.max(1, Math.min(8, streams));
  const perClient = Math.max(1, Math.round(streams / clients));
  const threads = Math.min(CFG.wrkThreads, clients);
  const r = await runCommand(
    'h2load',
    'h2load',
    ['-t', String(threads), '-c', String(clients), '-m', String(perClient), '-D', String(CFG.duration),
      '-d', body, '-H', 'content-type: application/json', '-H', 'authorization: Bearer sk-bench-0123456789',
      '-H', 'x-kestrane-bypass: true', '--log-file', logFile, url],
    { timeoutMs: (CFG.duration + 30) * 1000, pin: 'load' },
  );
  const done = /requests: (\d+) total, (\d+) started, (\d+) done, (\d+) succeeded, (\d+) failed, (\d+) errored/.exec(r.stdout);
  const statuses = /status codes: (\d+) 2xx, (\d+) 3xx, (\d+) 4xx, (\d+) 5xx/.exec(r.stdout);
  const finished = /finished in ([\d.]+)s, ([\d.]+) req\/s/.exec(r.stdout);
  if (!done || !finished || !fs.existsSync(logFile)) {
    return { ok: false, requests: 0, note: `h2load failed: ${(r.stderr || r.stdout).trim().split('\n').slice(-3).join(' ')}` };
  }
  const durations = fs
    .readFileSync(logFile, 'utf8')
    .split('\n')
    .filter(Boolean)
    .map((l) => Number(l.split('\t')[2]))
    .sort((a, b) => a - b);
  const pct = (p) => durations[Math.min(durations.length - 1, Math.round((p / 100) * (durations.length - 1)))];
  const succeeded = Number(done[4]);
  const non2xx = statuses ? Number(statuses[2]) + Number(statuses[3]) + Number(statuses[4]) : succeeded;
  const bad = Number(done[5]) + Number(done[6]) + non2xx;
  return {
    ok: bad === 0 && succeeded > 0,
    requests: succeeded,
    rps: Number(finished[2]),
    p50: pct(50),
    p99: pct(99),
    note: bad ? `${bad} failed or non-2xx` : '',
  };
}

async function sseLatency(target) {
  const r = await runCommand(
    'sse-latency',
    PROBE,
    ['latency', '--target', target, '--requests', String(CFG.sseRequests)],
    { timeoutMs: 120_000, pin: 'load' },
  );
  const line = r.stdout.split('\n').find((l) => l.startsWith('RESULT '));
  if (!line) return { ok: false, note: `probe failed: ${r.stderr.trim().slice(0, 200)}` };
  const f = parseFields(line);
  const expected = CFG.sseRequests * CFG.sseEvents;
  return {
    ok: f.bad_status === 0 && f.incomplete === 0 && f.events === expected,
    p50: f.p50_us,
    p99: f.p99_us,
    note: f.events !== expected ? `${f.events}/${expected} events` : f.bad_status ? 'non-200' : '',
  };
}

// ---------------------------------------------------------------------------
// Aggregation and printing.

const median = (xs) => {
  const v = xs.filter((x) => Number.isFinite(x)).sort((a, b) => a - b);
  if (!v.length) return NaN;
  const mid = Math.floor(v.length / 2);
  return v.length % 2 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
};

function combine(runs) {
  return {
    ok: runs.every((r) => r.ok),
    rps: median(runs.map((r) => r.rps)),
    p50: median(runs.map((r) => r.p50)),
    p99: median(runs.map((r) => r.p99)),
    cpu: median(runs.map((r) => r.cpu)),
    note: runs.map((r) => r.note).filter(Boolean).join('; '),
    runs,
  };
}

const fmt = (x, digits = 0) => (Number.isFinite(x) ? x.toFixed(digits) : 'n/a');
const ratio = (a, b) => (Number.isFinite(a) && Number.isFinite(b) && b !== 0 ? a / b : NaN);
const pad = (s, n) => String(s).padEnd(n);
const lpad = (s, n) => String(s).padStart(n);

const tableRows = [];

// The goals, in the order they are printed. Ratios are kestrane over nginx,
// medians of the alternating rounds; each goal is filled in by its section.
const MiB = 1024;
const GOALS = [
  { key: 'h1-2k-rps', scenario: `bypass, HTTP/1.1, 2 KB, ${CFG.connections} conns`, what: 'throughput', op: '>=', target: 1.0 },
  { key: 'h1-2k-cpu', what: 'CPU per request', op: '<=', target: 1.1 },
  { key: 'h1-2k-p99', what: 'p99', op: '<=', target: 1.2 },
  { key: 'h1-100k-rps', scenario: `bypass, HTTP/1.1, 100 KB, ${CFG.connections} conns`, what: 'throughput', op: '>=', target: 0.6 },
  { key: 'h1-100k-cpu', what: 'CPU per request', op: '<=', target: 1.3 },
  { key: 'h2-2k-rps', scenario: `HTTP/2, 2 KB, ${CFG.connections} streams`, what: 'throughput', op: '>=', target: 0.9 },
  { key: 'sse-rps', scenario: `${CFG.sseEvents}-event SSE streams`, what: 'throughput', op: '>=', target: 0.8 },
  { key: 'sse-p99', what: 'added latency per event p99', op: '<', target: 300, unit: ' us' },
  { key: 'one-p50', scenario: 'one connection, 2 KB', what: "added p50 latency, x nginx's", op: '<=', target: 1.1 },
  { key: 'one-p99', what: "added p99 latency, x nginx's", op: '<=', target: 1.1 },
  { key: 'one-100k-p50', scenario: 'one connection, 100 KB', what: "added p50 latency, x nginx's", op: '<=', target: 1.2 },
  { key: 'one-100k-p99', what: "added p99 latency, x nginx's", op: '<=', target: 1.2 },
  { key: 'streams-mem', scenario: `${CFG.streams} open streams`, what: 'memory per stream', op: '<=', target: 1.5 },
  { key: 'churn-rss', scenario: `${CFG.churnRounds} rounds of ${CFG.streams} streams opened and aborted`,
    what: `RSS after round ${CFG.churnRounds} - round 1`, op: '<=', target: 5, unit: ' MiB', abs: true },
  { key: 'msg-2k-rps', scenario: `Messages, native relay, 2 KB, ${CFG.connections} conns`, what: 'throughput', op: '>=', target: 1.0 },
  { key: 'msg-sse-rps', scenario: `Messages, native relay, ${CFG.sseEvents}-event streams`, what: 'throughput', op: '>=', target: 0.8 },
  { key: 'tls-rps', scenario: `TLS upstream, 2 KB, ${CFG.connections} conns`, what: 'throughput', op: '>=', target: 0.8 },
  { key: 'tls-cpu', what: 'CPU per request', op: '<=', target: 1.5 },
  { key: 'resp-2k-rps', scenario: `Responses, HTTP/1.1, 2 KB, ${CFG.connections} conns`, what: 'throughput', op: '>=', target: 1.0 },
  { key: 'resp-2k-cpu', what: 'CPU per request', op: '<=', target: 1.1 },
  { key: 'resp-2k-p99', what: 'p99', op: '<=', target: 1.2 },
  { key: 'resp-sse-rps', scenario: `Responses, ${CFG.sseEvents}-event streams`, what: 'throughput', op: '>=', target: 0.8 },
];

// Records a measured value for a goal; ok=false marks it invalid (a run
// failed), a reason marks it as not judged.
function goal(key, value, ok = true, reason = undefined) {
  const g = GOALS.find((x) => x.key === key);
  if (!g) throw new Error(`no goal ${key}`);
  const v = g.abs ? Math.abs(value) : value;
  g.value = value;
  g.ok = ok;
  g.reason = ok ? reason : undefined;
  g.met = ok && Number.isFinite(v) && (g.op === '>=' ? v >= g.target : g.op === '<=' ? v <= g.target : v < g.target);
}

// Prints the goals measured in this pass (all of them when `only` is not
// given), then clears them for the next pass; false when a run failed.
function printGoals(title, only = false) {
  console.log(`\n== Goals${title ? `, ${title}` : ''} (kestrane against nginx, medians of ${CFG.rounds} alternating ` +
    `rounds; load average at start ${LOAD_AT_START}, now ${os.loadavg().map((x) => x.toFixed(2)).join(' ')})`);
  console.log(`${pad('scenario', 46)}${pad('goal', 42)}${lpad('measured', 10)}  verdict`);
  const shown = GOALS.filter((g) => !only || g.ok !== undefined);
  const passed = shown.every((g) => g.ok !== false);
  for (const g of shown) {
    const unit = g.unit || 'x';
    const goalText = `${g.what} ${g.op === '<=' && g.abs ? 'within' : g.op} ${g.target}${unit}`;
    const verdict = g.ok === undefined ? 'not run' : !g.ok ? 'INVALID (a run failed)' : g.reason ? g.reason : g.met ? 'met' : 'MISSED';
    const measuredText = g.ok === undefined ? '' : `${fmt(g.value, g.unit === ' us' ? 0 : 2)}${unit}`;
    console.log(`${pad(g.scenario || '', 46)}${pad(goalText, 42)}${lpad(measuredText, 10)}  ${verdict}`);
  }
  for (const g of GOALS) delete g.value, delete g.ok, delete g.reason, delete g.met;
  return passed;
}

function row(cells) {
  tableRows.push(cells);
  const [scenario, target, rps, p50, p99, cpu, note] = cells;
  console.log(
    `${pad(scenario, 26)}${pad(target, 11)}${lpad(rps, 10)}${lpad(p50, 10)}${lpad(p99, 10)}${lpad(cpu, 12)}  ${note || ''}`,
  );
}

function header(title) {
  console.log(`\n== ${title}`);
  row(['scenario', 'target', 'req/s', 'p50 us', 'p99 us', 'cpu us/req', '']);
}

function printResult(scenario, target, r) {
  row([scenario, target, fmt(r.rps), fmt(r.p50), fmt(r.p99), fmt(r.cpu, 1), r.ok ? r.note : `FAILED ${r.note}`]);
}

function printRatio(k, n) {
  row([
    '',
    'k/n ratio',
    fmt(ratio(k.rps, n.rps), 2),
    fmt(ratio(k.p50, n.p50), 2),
    fmt(ratio(k.p99, n.p99), 2),
    fmt(ratio(k.cpu, n.cpu), 2),
    '',
  ]);
}

// Runs one scenario against each target `rounds` times, alternating the order
// (k n, n k, ...), and returns the median result per target.
async function alternate(targets, once) {
  const results = Object.fromEntries(targets.map((t) => [t.label, []]));
  for (let round = 0; round < CFG.rounds; round++) {
    const order = round % 2 === 0 ? targets : [...targets].reverse();
    for (const t of order) results[t.label].push(await once(t));
  }
  return Object.fromEntries(Object.entries(results).map(([k, v]) => [k, combine(v)]));
}

// ---------------------------------------------------------------------------
// Sections.

async function sectionHttp1(env) {
  header(`HTTP/1.1 bypass, wrk, ${CFG.duration} s per run, median of ${CFG.rounds} alternating rounds`);
  const kUrl = `http://127.0.0.1:${env.kestrane.port}/v1/chat/completions`;
  const nUrl = `http://127.0.0.1:${env.nginxPort}/v1/chat/completions`;
  const dUrl = `http://127.0.0.1:${env.upstreamPort}/v1/chat/completions`;
  // Warm-up: fills both proxies' connection pools to the upstream.
  for (const url of [kUrl, nUrl]) await wrk(url, { body: BODIES['2 KB'], connections: CFG.connections, duration: 1 });
  for (const conns of [CFG.connections, 1]) {
    for (const size of ['2 KB', '100 KB']) {
      const targets = [
        { label: 'kestrane', url: kUrl, proxy: env.kestrane },
        { label: 'nginx', url: nUrl, proxy: env.nginx },
      ];
      if (conns === 1) targets.push({ label: 'direct', url: dUrl, proxy: null });
      const res = await alternate(targets, (t) =>
        measured(t.proxy, () => wrk(t.url, { body: BODIES[size], connections: conns })),
      );
      const scenario = `${size}, ${conns} conn${conns === 1 ? '' : 's'}`;
      printResult(scenario, 'kestrane', res.kestrane);
      printResult('', 'nginx', res.nginx);
      if (res.direct) printResult('', 'direct', res.direct);
      printRatio(res.kestrane, res.nginx);
      const ok = res.kestrane.ok && res.nginx.ok;
      if (conns === 1) {
        const addK = res.kestrane.p50 - res.direct.p50;
        const addN = res.nginx.p50 - res.direct.p50;
        const addK99 = res.kestrane.p99 - res.direct.p99;
        const addN99 = res.nginx.p99 - res.direct.p99;
        row(['', 'added p50', fmt(addK), fmt(addN), fmt(ratio(addK, addN), 2), '', 'kestrane us, nginx us, ratio']);
        row(['', 'added p99', fmt(addK99), fmt(addN99), fmt(ratio(addK99, addN99), 2), '', 'kestrane us, nginx us, ratio']);
        if (size === '2 KB') {
          goal('one-p50', ratio(addK, addN), ok && res.direct.ok);
          goal('one-p99', ratio(addK99, addN99), ok && res.direct.ok);
        } else {
          goal('one-100k-p50', ratio(addK, addN), ok && res.direct.ok);
          goal('one-100k-p99', ratio(addK99, addN99), ok && res.direct.ok);
        }
      } else if (size === '2 KB') {
        goal('h1-2k-rps', ratio(res.kestrane.rps, res.nginx.rps), ok);
        goal('h1-2k-cpu', ratio(res.kestrane.cpu, res.nginx.cpu), ok);
        goal('h1-2k-p99', ratio(res.kestrane.p99, res.nginx.p99), ok);
      } else {
        goal('h1-100k-rps', ratio(res.kestrane.rps, res.nginx.rps), ok);
        goal('h1-100k-cpu', ratio(res.kestrane.cpu, res.nginx.cpu), ok);
      }
    }
  }
}

async function sectionH2(env) {
  header(`HTTP/2 prior knowledge bypass, h2load, ${CFG.duration} s per run, ${CFG.connections} streams in flight`);
  const kUrl = `http://127.0.0.1:${env.kestrane.port}/v1/chat/completions`;
  const nUrl = `http://127.0.0.1:${env.nginxH2Port}/v1/chat/completions`;
  const kH2 = await waitHttp(`http://127.0.0.1:${env.kestrane.port}/health`, env.kestrane.child, { http2: true, timeoutMs: 3000 });
  const nH2 = await waitHttp(`http://127.0.0.1:${env.nginxH2Port}/v1/chat/completions`, env.nginx.child, { http2: true, timeoutMs: 3000 });
  const targets = [];
  if (kH2) targets.push({ label: 'kestrane', url: kUrl, proxy: env.kestrane });
  if (nH2) targets.push({ label: 'nginx', url: nUrl, proxy: env.nginx });
  const na = { ok: true, note: 'n/a (no cleartext HTTP/2)' };
  for (const size of ['2 KB', '100 KB']) {
    const res = targets.length
      ? await alternate(targets, (t) => measured(t.proxy, () => h2load(t.url, { body: BODIES[size], streams: CFG.connections })))
      : {};
    const k = res.kestrane || na;
    const n = res.nginx || na;
    printResult(`h2 ${size}, ${CFG.connections} streams`, 'kestrane', k);
    printResult('', 'nginx', n);
    printRatio(k, n);
    if (size === '2 KB') goal('h2-2k-rps', ratio(k.rps, n.rps), Boolean(res.kestrane && res.nginx && k.ok && n.ok));
  }
}

async function sectionSse(env) {
  header(`SSE relay of a ${CFG.sseEvents}-event stream: per-event delay (send to arrival), ${CFG.sseRequests} streams per run`);
  const targets = [
    { label: 'kestrane', target: `127.0.0.1:${env.kestraneProbe.port}` },
    { label: 'nginx', target: `127.0.0.1:${env.nginxProbePort}` },
    { label: 'direct', target: `127.0.0.1:${env.probe.port}` },
  ];
  const res = await alternate(targets, (t) => sseLatency(t.target));
  for (const t of ['kestrane', 'nginx', 'direct']) {
    const r = res[t];
    row([t === 'kestrane' ? 'event delay' : '', t, '', fmt(r.p50), fmt(r.p99), '', r.ok ? r.note : `FAILED ${r.note}`]);
  }
  // Added delay: each round's figure through the proxy less the same round's
  // direct figure, then the median over the rounds (pairs cancel drifting load).
  const add = (t, p) => median(res[t].runs.map((r, i) => r[p] - res.direct.runs[i][p]));
  row(['', 'added k', '', fmt(add('kestrane', 'p50')), fmt(add('kestrane', 'p99')), '', 'us over direct, median of rounds']);
  row(['', 'added n', '', fmt(add('nginx', 'p50')), fmt(add('nginx', 'p99')), '', 'us over direct, median of rounds']);
  // Below zero the direct runs were slower than the relayed ones: the noise of
  // the machine is larger than the figure, and the goal cannot be judged.
  const addedP99 = add('kestrane', 'p99');
  goal('sse-p99', addedP99, res.kestrane.ok && res.direct.ok,
    addedP99 < 0 ? 'NOISE (direct slower than relayed)' : undefined);

  // Throughput of whole 200-event streams from the static upstream file.
  const kUrl = `http://127.0.0.1:${env.kestraneSse.port}/v1/chat/completions`;
  const nUrl = `http://127.0.0.1:${env.nginxPort}/sse/v1/chat/completions`;
  const thr = await alternate(
    [
      { label: 'kestrane', url: kUrl, proxy: env.kestraneSse },
      { label: 'nginx', url: nUrl, proxy: env.nginx },
    ],
    (t) => measured(t.proxy, () => wrk(t.url, { body: BODIES['stream 2 KB'], connections: CFG.connections })),
  );
  printResult(`200-event streams, ${CFG.connections} c`, 'kestrane', thr.kestrane);
  printResult('', 'nginx', thr.nginx);
  printRatio(thr.kestrane, thr.nginx);
  goal('sse-rps', ratio(thr.kestrane.rps, thr.nginx.rps), thr.kestrane.ok && thr.nginx.ok);
}

// The Responses relay against nginx: plain 2 KB requests, then whole
// 200-event streams, both from the static upstream files.
async function sectionResponses(env) {
  header(`Responses relay (/v1/responses), wrk, ${CFG.duration} s per run, median of ${CFG.rounds} alternating rounds`);
  const plain = [
    { label: 'kestrane', url: `http://127.0.0.1:${env.kestraneResponses.port}/v1/responses`, proxy: env.kestraneResponses },
    { label: 'nginx', url: `http://127.0.0.1:${env.nginxPort}/v1/responses`, proxy: env.nginx },
  ];
  for (const t of plain) await wrk(t.url, { body: BODIES['responses 2 KB'], connections: CFG.connections, duration: 1 });
  const res = await alternate(plain, (t) =>
    measured(t.proxy, () => wrk(t.url, { body: BODIES['responses 2 KB'], connections: CFG.connections })));
  printResult(`2 KB, ${CFG.connections} c`, 'kestrane', res.kestrane);
  printResult('', 'nginx', res.nginx);
  printRatio(res.kestrane, res.nginx);
  const ok = res.kestrane.ok && res.nginx.ok;
  goal('resp-2k-rps', ratio(res.kestrane.rps, res.nginx.rps), ok);
  goal('resp-2k-cpu', ratio(res.kestrane.cpu, res.nginx.cpu), ok);
  goal('resp-2k-p99', ratio(res.kestrane.p99, res.nginx.p99), ok);

  const streams = [
    { label: 'kestrane', url: `http://127.0.0.1:${env.kestraneResponsesSse.port}/v1/responses`, proxy: env.kestraneResponsesSse },
    { label: 'nginx', url: `http://127.0.0.1:${env.nginxPort}/sse/v1/responses`, proxy: env.nginx },
  ];
  const thr = await alternate(streams, (t) =>
    measured(t.proxy, () => wrk(t.url, { body: BODIES['responses stream 2 KB'], connections: CFG.connections })));
  printResult(`200-event streams, ${CFG.connections} c`, 'kestrane', thr.kestrane);
  printResult('', 'nginx', thr.nginx);
  printRatio(thr.kestrane, thr.nginx);
  goal('resp-sse-rps', ratio(thr.kestrane.rps, thr.nginx.rps), thr.kestrane.ok && thr.nginx.ok);
}

// The Messages front: the native relay against nginx (a 2 KB request, a
// 200-event stream), then what translation to chat completions costs per
// request and per event, measured against the native relay.
async function sectionMessages(env, upstreamBase) {
  header(`Messages API, wrk, ${CFG.duration} s per run, median of ${CFG.rounds} alternating rounds`);
  const started = [];
  const start = async (name, options) => {
    const k = await startKestrane(name, { llmEndpoint: env.llmEndpoint, ...options });
    started.push(k);
    return k;
  };
  const plain = await start('kestrane-messages', { upstreamUrl: `${upstreamBase}/v1`, messagesUrl: upstreamBase });
  const stream = await start('kestrane-messages-sse', { upstreamUrl: `${upstreamBase}/sse/v1`, messagesUrl: `${upstreamBase}/msse` });
  const translate = await start('kestrane-messages-tr', { upstreamUrl: `${upstreamBase}/v1`, messagesMode: 'translate' });
  const translateSse = await start('kestrane-messages-tr-sse', { upstreamUrl: `${upstreamBase}/sse/v1`, messagesMode: 'translate' });
  const url = (k) => `http://127.0.0.1:${k.port}/v1/messages`;
  const run = (t, body) => measured(t.proxy, () => wrk(t.url, { body: BODIES[body], connections: CFG.connections, bypass: false }));

  for (const k of [plain, translate]) await wrk(url(k), { body: BODIES['messages 2 KB'], connections: CFG.connections, duration: 1, bypass: false });
  const res = await alternate(
    [
      { label: 'kestrane', url: url(plain), proxy: plain },
      { label: 'nginx', url: `http://127.0.0.1:${env.nginxPort}/v1/messages`, proxy: env.nginx },
      { label: 'translate', url: url(translate), proxy: translate },
    ],
    (t) => run(t, 'messages 2 KB'),
  );
  printResult(`2 KB, ${CFG.connections} conns`, 'kestrane', res.kestrane);
  printResult('', 'nginx', res.nginx);
  printRatio(res.kestrane, res.nginx);
  goal('msg-2k-rps', ratio(res.kestrane.rps, res.nginx.rps), res.kestrane.ok && res.nginx.ok);
  printResult('', 'translate', res.translate);
  row(['', 'translation', fmt(res.translate.cpu - res.kestrane.cpu, 1), '', '', '', 'us CPU per request over the native relay']);

  const thr = await alternate(
    [
      { label: 'kestrane', url: url(stream), proxy: stream },
      { label: 'nginx', url: `http://127.0.0.1:${env.nginxPort}/msse/v1/messages`, proxy: env.nginx },
      { label: 'translate', url: url(translateSse), proxy: translateSse },
    ],
    (t) => run(t, 'messages stream 2 KB'),
  );
  printResult(`${CFG.sseEvents}-event streams, ${CFG.connections} c`, 'kestrane', thr.kestrane);
  printResult('', 'nginx', thr.nginx);
  printRatio(thr.kestrane, thr.nginx);
  goal('msg-sse-rps', ratio(thr.kestrane.rps, thr.nginx.rps), thr.kestrane.ok && thr.nginx.ok);
  printResult('', 'translate', thr.translate);
  row(['', 'translation', fmt((thr.translate.cpu - thr.kestrane.cpu) / CFG.sseEvents, 2), '', '', '',
    'us CPU per event over the native relay']);
  for (const k of started) await stopProcess(k.child);
}

async function holdStreams(proxy, target) {
  const idle = rssKiB(proxyPids(proxy));
  const child = startProcess('hold', PROBE, ['hold', '--target', target, '--streams', String(CFG.streams),
    '--hold-secs', String(CFG.holdSecs)], { pipeStdout: true });
  let out = '';
  let readyResolve;
  const ready = new Promise((r) => (readyResolve = r));
  child.stdout.on('data', (d) => {
    out += d;
    const m = /ready (\d+)/.exec(out);
    if (m) readyResolve(Number(m[1]));
  });
  const timeout = setTimeout(() => readyResolve(-1), 90_000);
  const readyCount = await Promise.race([ready, child.exited.then(() => -1)]);
  clearTimeout(timeout);
  let held = NaN;
  if (readyCount > 0) {
    await sleep(1000);
    held = rssKiB(proxyPids(proxy));
  }
  const killer = setTimeout(() => child.kill('SIGKILL'), (CFG.holdSecs + 30) * 1000);
  await child.exited;
  clearTimeout(killer);
  const summary = parseFields(out.split('\n').find((l) => l.startsWith('RESULT ')) || '');
  await sleep(1000);
  const after = rssKiB(proxyPids(proxy));
  const ok = readyCount === CFG.streams && summary.alive_at_end === CFG.streams;
  return { ok, idle, held, after, perStream: ((held - idle) * 1024) / CFG.streams, readyCount, summary };
}

// Both proxies are fresh processes here: an nginx that has served the other
// sections keeps its grown pools and reuses them, which hides most of what a
// stream costs (its figure is shown for reference, not compared).
async function sectionStreams(env) {
  console.log(`\n== ${CFG.streams} concurrent open streams (slow-drip upstream, one event per second), fresh processes`);
  console.log(`${pad('target', 11)}${lpad('idle RSS', 12)}${lpad('held RSS', 12)}${lpad('after', 12)}${lpad('per stream', 14)}`);
  const res = {};
  const fresh = await startFreshNginx(env);
  const measures = [
    ['kestrane', env.kestraneProbe, `127.0.0.1:${env.kestraneProbe.port}`],
    ['nginx', fresh.nginx, `127.0.0.1:${fresh.probePort}`],
  ];
  if (env.nginxServed) measures.push(['nginx used', env.nginx, `127.0.0.1:${env.nginxProbePort}`]);
  for (const [label, proxy, target] of measures) {
    const r = await holdStreams(proxy, target);
    res[label] = r;
    console.log(
      `${pad(label, 11)}${lpad(`${r.idle} KiB`, 12)}${lpad(`${r.held} KiB`, 12)}${lpad(`${r.after} KiB`, 12)}` +
        `${lpad(`${fmt(r.perStream)} B`, 14)}  ${r.ok ? '' : `FAILED ready=${r.readyCount} ${JSON.stringify(r.summary)}`}`,
    );
  }
  await stopProcess(fresh.nginx.child);
  const rr = ratio(res.kestrane.perStream, res.nginx.perStream);
  console.log(`${pad('k/n ratio', 11)}${lpad('', 36)}${lpad(fmt(rr, 2), 14)}  kestrane / fresh nginx`);
  console.log('(nginx: master and workers summed; RSS counts shared pages once per process;');
  console.log(' "nginx used": the proxy that served the sections before, for reference)');
  goal('streams-mem', rr, res.kestrane.ok && res.nginx.ok);
}

// Opens `streams` streams through the proxy, holds them a second, aborts them
// all (the client closes), waits for the proxy's descriptors to come back to
// where they were before the first round, lets it idle a few seconds (memory
// handed back on a timer counts) and reads its RSS; `rounds` times.
// The streams go straight to the upstream (bypass), so no pooled connection to
// the local model is left open between rounds.
async function churnStreams(proxy, target) {
  const pid = proxy.child.pid;
  const baseFds = fdCount(pid);
  const baseRss = rssKiB([pid]);
  const rounds = [];
  for (let round = 1; round <= CFG.churnRounds; round++) {
    const child = startProcess('churn', PROBE, ['hold', '--target', target, '--streams', String(CFG.streams),
      '--hold-secs', '1', '--header', 'x-kestrane-bypass: true'], { pipeStdout: true });
    let out = '';
    child.stdout.on('data', (d) => (out += d));
    const killer = setTimeout(() => child.kill('SIGKILL'), 120_000);
    let peakRss = 0;
    const sampler = setInterval(() => (peakRss = Math.max(peakRss, rssKiB([pid]))), 250);
    await child.exited;
    clearInterval(sampler);
    clearTimeout(killer);
    const summary = parseFields(out.split('\n').find((l) => l.startsWith('RESULT ')) || '');
    const settleDeadline = Date.now() + 15_000;
    let fds = fdCount(pid);
    while (fds > baseFds && Date.now() < settleDeadline) {
      await sleep(200);
      fds = fdCount(pid);
    }
    await sleep(CFG.churnSettleSecs * 1000);
    const rss = rssKiB([pid]);
    const ok = summary.ready === CFG.streams && summary.alive_at_end === CFG.streams && fds <= baseFds;
    rounds.push({ round, rss, peakRss, fds, ok, summary });
    console.log(`${pad(`round ${round}`, 11)}${lpad(`${peakRss} KiB`, 12)}${lpad(`${rss} KiB`, 12)}${lpad(String(fds), 8)}` +
      `  ${ok ? '' : `FAILED ready=${summary.ready} alive=${summary.alive_at_end} fds=${fds}/${baseFds}`}`);
  }
  return { baseFds, baseRss, rounds };
}

async function sectionChurn(env) {
  console.log(`\n== ${CFG.churnRounds} rounds of ${CFG.streams} streams opened and aborted, kestrane (fresh process)`);
  console.log(`${pad('', 11)}${lpad('peak RSS', 12)}${lpad('RSS after', 12)}${lpad('fds', 8)}`);
  const before = { rss: rssKiB([env.kestraneChurn.child.pid]), fds: fdCount(env.kestraneChurn.child.pid) };
  console.log(`${pad('before', 11)}${lpad('', 12)}${lpad(`${before.rss} KiB`, 12)}${lpad(String(before.fds), 8)}`);
  const r = await churnStreams(env.kestraneChurn, `127.0.0.1:${env.kestraneChurn.port}`);
  const first = r.rounds[0];
  const last = r.rounds[r.rounds.length - 1];
  const growth = (last.rss - first.rss) / MiB;
  console.log(`RSS after round ${last.round} - after round 1: ${fmt(growth, 1)} MiB; descriptors before ${r.baseFds}, ` +
    `after round ${last.round} ${last.fds}`);
  goal('churn-rss', growth, r.rounds.every((x) => x.ok));
}

// A second nginx proxy like the first one, started for one section.
async function startFreshNginx(env) {
  const ports = { H1_PORT: await freePort(), H2_PORT: await freePort(), PROBE_PROXY_PORT: await freePort() };
  const nginx = await startNginx('proxy-fresh', 'nginx-proxy.conf.in', {
    UPSTREAM_PORT: env.upstreamPort,
    PROBE_PORT: env.probe.port,
    ...ports,
  }, `http://127.0.0.1:${ports.H1_PORT}/v1/chat/completions`);
  return { nginx, probePort: ports.PROBE_PROXY_PORT };
}

async function statsOf(port) {
  const r = await runCommand('curl', 'curl', ['-s', '--max-time', '5', `http://127.0.0.1:${port}/stats`], { timeoutMs: 8000 });
  try {
    return JSON.parse(r.stdout);
  } catch {
    return null;
  }
}

let routedFailed = false;

async function sectionRouted(env) {
  header(`Routed forward (classified by a fake local model) vs bypass, 2 KB, ${CFG.connections} conns, kestrane only`);
  const url = `http://127.0.0.1:${env.kestrane.port}/v1/chat/completions`;
  const before = await statsOf(env.kestrane.port);
  const res = await alternate(
    [
      { label: 'routed', bypass: false },
      { label: 'bypass', bypass: true },
    ],
    (t) => measured(env.kestrane, () => wrk(url, { body: BODIES['2 KB'], connections: CFG.connections, bypass: t.bypass })),
  );
  const after = await statsOf(env.kestrane.port);
  printResult('2 KB, routed', 'kestrane', res.routed);
  printResult('', 'bypass', res.bypass);
  row(['', 'r/b ratio', fmt(ratio(res.routed.rps, res.bypass.rps), 2), fmt(ratio(res.routed.p50, res.bypass.p50), 2),
    fmt(ratio(res.routed.p99, res.bypass.p99), 2), fmt(ratio(res.routed.cpu, res.bypass.cpu), 2), '']);
  // The routed requests must really have been forwarded as routed forwards.
  const forwarded = before && after ? after.remote.requests - before.remote.requests : NaN;
  console.log(`routed forwards counted by /stats: ${fmt(forwarded)}`);
  if (!(res.routed.ok && res.bypass.ok && forwarded > 0)) routedFailed = true;
}

// A certificate authority and a server certificate for localhost and
// 127.0.0.1, made for this run only (in the work directory).
async function makeCertificates() {
  const dir = path.join(WORK, 'tls');
  fs.mkdirSync(dir, { recursive: true });
  const f = (name) => path.join(dir, name);
  fs.writeFileSync(f('server.ext'), 'subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n' +
    'keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n');
  const ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes'];
  const steps = [
    ['req', '-x509', ...ec, '-keyout', f('ca.key'), '-out', f('ca.pem'), '-days', '2', '-subj', '/CN=kestrane bench CA',
      '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign,cRLSign'],
    ['req', '-new', ...ec, '-keyout', f('server.key'), '-out', f('server.csr'), '-subj', '/CN=localhost'],
    ['x509', '-req', '-in', f('server.csr'), '-CA', f('ca.pem'), '-CAkey', f('ca.key'), '-CAcreateserial',
      '-out', f('server.pem'), '-days', '2', '-extfile', f('server.ext')],
  ];
  for (const args of steps) {
    const r = await runCommand('openssl', 'openssl', args, { timeoutMs: 30_000 });
    if (r.code !== 0) throw new Error(`openssl ${args[0]} failed: ${r.stderr.trim().slice(-300)}`);
  }
  return { ca: f('ca.pem') };
}

// Established connections to the given local port, counted per owning process.
async function upstreamConnections(port) {
  const r = await runCommand('ss', 'ss', ['-Htnp', 'state', 'established', `( dport = :${port} )`], { timeoutMs: 5000 });
  const perPid = new Map();
  for (const m of r.stdout.matchAll(/pid=(\d+)/g)) perPid.set(Number(m[1]), (perPid.get(Number(m[1])) || 0) + 1);
  return perPid;
}

// The TLS upstream logs the first request of every connection: '<r or .> <protocol> <n>'.
function newConnectionLines(file) {
  try {
    return fs.readFileSync(file, 'utf8').split('\n').filter(Boolean);
  } catch {
    return [];
  }
}

async function sectionTls(env) {
  header(`TLS upstream (nginx, self-signed CA, verified), bypass 2 KB, ${CFG.connections} conns, wrk ${CFG.duration} s per run`);
  const certs = await makeCertificates();
  const upPort = await freePort();
  const tlsUp = await startNginx('tls-upstream', 'nginx-tls-upstream.conf.in', { PORT: upPort },
    `https://127.0.0.1:${upPort}/v1/chat/completions`, { cacert: certs.ca });
  const proxyPort = await freePort();
  const tlsProxy = await startNginx('tls-proxy', 'nginx-tls-proxy.conf.in', { PORT: proxyPort, UPSTREAM_PORT: upPort },
    `http://127.0.0.1:${proxyPort}/v1/chat/completions`);
  const kes = await startKestrane('kestrane-tls', {
    upstreamUrl: `https://127.0.0.1:${upPort}/v1`,
    llmEndpoint: env.llmEndpoint,
    caFile: certs.ca,
  });
  const connLog = path.join(WORK, 'tls-upstream-connections.log');
  const kUrl = `http://127.0.0.1:${kes.port}/v1/chat/completions`;
  const nUrl = `http://127.0.0.1:${proxyPort}/v1/chat/completions`;
  // Warm-up: one connection first, so that the session it got can be resumed
  // by the connections opened next, then all of them.
  const warm = {};
  for (const [label, url] of [['kestrane', kUrl], ['nginx', nUrl]]) {
    const before = newConnectionLines(connLog).length;
    await wrk(url, { body: BODIES['2 KB'], connections: 1, duration: 1 });
    await wrk(url, { body: BODIES['2 KB'], connections: CFG.connections, duration: 1 });
    const fresh = newConnectionLines(connLog).slice(before);
    warm[label] = `${fresh.length} (${fresh.filter((l) => l.startsWith('r')).length})`;
  }

  const targets = [
    { label: 'kestrane', url: kUrl, proxy: kes },
    { label: 'nginx', url: nUrl, proxy: tlsProxy },
  ];
  const conns = { kestrane: { established: [], opened: [], resumed: [] }, nginx: { established: [], opened: [], resumed: [] } };
  const res = await alternate(targets, async (t) => {
    const pids = new Set(proxyPids(t.proxy));
    const linesBefore = newConnectionLines(connLog).length;
    let established = 0;
    let sampling = true;
    const sampler = (async () => {
      await sleep(1000);
      while (sampling) {
        const perPid = await upstreamConnections(upPort);
        let n = 0;
        for (const [pid, count] of perPid) if (pids.has(pid)) n += count;
        established = Math.max(established, n);
        await sleep(2000);
      }
    })();
    const r = await measured(t.proxy, () => wrk(t.url, { body: BODIES['2 KB'], connections: CFG.connections }));
    sampling = false;
    await sampler;
    const fresh = newConnectionLines(connLog).slice(linesBefore);
    conns[t.label].established.push(established);
    conns[t.label].opened.push(fresh.length);
    conns[t.label].resumed.push(fresh.filter((l) => l.startsWith('r')).length);
    return r;
  });
  printResult(`2 KB, ${CFG.connections} conns`, 'kestrane', res.kestrane);
  printResult('', 'nginx', res.nginx);
  printRatio(res.kestrane, res.nginx);
  const protocols = [...new Set(newConnectionLines(connLog).map((l) => l.split(' ')[1]))].join(',');
  console.log(`connections to the TLS upstream (${protocols || 'none logged'}): opened in the warm-up (of which ` +
    'resumed sessions); per run: most established at once / opened during the run (resumed)');
  for (const label of ['kestrane', 'nginx']) {
    const c = conns[label];
    console.log(`${pad(label, 11)}warm-up ${warm[label]}; ` +
      `runs ${c.established.map((e, i) => `${e} / ${c.opened[i]} (${c.resumed[i]})`).join(', ')}`);
  }
  goal('tls-rps', ratio(res.kestrane.rps, res.nginx.rps), res.kestrane.ok && res.nginx.ok);
  goal('tls-cpu', ratio(res.kestrane.cpu, res.nginx.cpu), res.kestrane.ok && res.nginx.ok);
  await stopProcess(kes.child);
  await stopProcess(tlsProxy.child);
  await stopProcess(tlsUp.child);
}

// ---------------------------------------------------------------------------

async function main() {
  console.log(`kestrane load benchmark: ${CPUS} CPUs, core counts ${CORE_COUNTS.join(',')} (http1, responses, ` +
    `messages), wrk ${CFG.wrkThreads} threads,`);
  console.log(`sections ${CFG.sections.join(',')}, work directory ${WORK}`);
  console.log(`load average at start ${LOAD_AT_START} (the machine may be shared: the figures are indicative)`);
  console.log('Figures are measured side by side in this run; compare the ratios, not the absolute numbers.');
  writeFixtures();

  // The fake upstream, the streaming probe upstream and nginx as the proxy,
  // started for each pass on its CPU sets.
  const env = {};
  const startBase = async () => {
    env.upstreamPort = await freePort();
    env.upstream = await startNginx('upstream', 'nginx-upstream.conf.in', { PORT: env.upstreamPort },
      `http://127.0.0.1:${env.upstreamPort}/v1/chat/completions`, { pin: 'load' });
    env.probe = await startProbeUpstream();
    env.nginxPort = await freePort();
    env.nginxH2Port = await freePort();
    env.nginxProbePort = await freePort();
    env.nginx = await startNginx('proxy', 'nginx-proxy.conf.in', {
      UPSTREAM_PORT: env.upstreamPort,
      PROBE_PORT: env.probe.port,
      H1_PORT: env.nginxPort,
      H2_PORT: env.nginxH2Port,
      PROBE_PROXY_PORT: env.nginxProbePort,
    }, `http://127.0.0.1:${env.nginxPort}/v1/chat/completions`);
    env.upstreamBase = `http://127.0.0.1:${env.upstreamPort}`;
    env.llmEndpoint = `${env.upstreamBase}/llm/v1/chat/completions`;
  };
  const stopBase = async () => {
    await stopProcess(env.nginx.child);
    await stopProcess(env.probe.child);
    await stopProcess(env.upstream.child);
  };
  const want = (s) => CFG.sections.includes(s);
  let passed = true;

  // The sections compared at equal worker counts, once per core count.
  const perCore = ['http1', 'responses', 'messages'].filter(want);
  for (const cores of perCore.length ? CORE_COUNTS : []) {
    setPass(cores);
    console.log(`\n=== ${cores} cores: ${cores} nginx workers, ${cores} kestrane event loops; ` +
      (RUN.proxyCpus ? `proxies on CPUs ${RUN.proxyCpus}, load and upstream on CPUs ${RUN.loadCpus}`
        : 'nothing pinned (no CPUs left for a separate load set)'));
    await startBase();
    const { upstreamBase, llmEndpoint } = env;
    if (want('http1')) {
      env.kestrane = await startKestrane('kestrane', { upstreamUrl: `${upstreamBase}/v1`, llmEndpoint });
      await sectionHttp1(env);
      await stopProcess(env.kestrane.child);
    }
    if (want('responses')) {
      env.kestraneResponses = await startKestrane('kestrane-responses', { upstreamUrl: `${upstreamBase}/v1`, llmEndpoint });
      env.kestraneResponsesSse = await startKestrane('kestrane-responses-sse', { upstreamUrl: `${upstreamBase}/sse/v1`, llmEndpoint });
      await sectionResponses(env);
      await stopProcess(env.kestraneResponses.child);
      await stopProcess(env.kestraneResponsesSse.child);
    }
    if (want('messages')) await sectionMessages(env, upstreamBase);
    passed = printGoals(`${cores} cores`, true) && passed;
    await stopBase();
  }

  // The other sections: every CPU, nothing pinned, nginx workers as BENCH_WORKERS.
  const rest = ['h2', 'sse', 'streams', 'routed', 'tls'].filter(want);
  if (rest.length) {
    setPass(undefined);
    console.log(`\n=== ${CPUS} CPUs, nothing pinned: ${RUN.workers} nginx workers, ${RUN.workers} kestrane event loops`);
    await startBase();
    const { upstreamBase, llmEndpoint } = env;
    if (want('h2') || want('routed')) {
      env.kestrane = await startKestrane('kestrane', { upstreamUrl: `${upstreamBase}/v1`, llmEndpoint });
      if (want('h2')) await sectionH2(env);
      if (want('routed')) await sectionRouted(env);
      await stopProcess(env.kestrane.child);
    }
    if (want('sse')) {
      env.kestraneSse = await startKestrane('kestrane-sse', { upstreamUrl: `${upstreamBase}/sse/v1`, llmEndpoint });
      env.kestraneProbe = await startKestrane('kestrane-probe', {
        upstreamUrl: `http://127.0.0.1:${env.probe.port}/v1`,
        llmEndpoint,
      });
      await sectionSse(env);
      await stopProcess(env.kestraneSse.child);
      await stopProcess(env.kestraneProbe.child);
    }
    env.nginxServed = want('h2') || want('sse') || want('routed');
    if (want('streams')) {
      env.kestraneProbe = await startKestrane('kestrane-probe', {
        upstreamUrl: `http://127.0.0.1:${env.probe.port}/v1`,
        llmEndpoint,
      });
      await sectionStreams(env);
      await stopProcess(env.kestraneProbe.child);
      env.kestraneChurn = await startKestrane('kestrane-churn', {
        upstreamUrl: `http://127.0.0.1:${env.probe.port}/v1`,
        llmEndpoint,
      });
      await sectionChurn(env);
      await stopProcess(env.kestraneChurn.child);
    }
    if (want('tls')) await sectionTls(env);
    passed = printGoals(`${CPUS} CPUs`, true) && passed;
    await stopBase();
  }
  return passed && !routedFailed ? 0 : 1;
}

main().then(
  (code) => process.exit(code),
  (err) => {
    console.error(`bench: ${err.stack || err}`);
    if (CFG.keepWork) console.error(`logs kept in ${WORK}`);
    process.exit(1);
  },
);
