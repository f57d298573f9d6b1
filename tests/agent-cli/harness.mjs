// Shared set-up of the agent tests: the kestrane process with the shipped
// configuration, a recording tap in front of it, the temporary workspaces and
// the bounded runs of the agent programs.
//
// Usage of a test file: node <file> <path-to-kestrane> <source-dir>
//   (or KESTRANE_BINARY and KESTRANE_SOURCE_DIR in the environment)
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, readFileSync, writeFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startFakeModel, textOf, lastUserIndex, USAGE } from './fakes.mjs';

export const KESTRANE = process.argv[2] || process.env.KESTRANE_BINARY;
export const SOURCE_DIR = process.argv[3] || process.env.KESTRANE_SOURCE_DIR;
export const HERE = path.dirname(fileURLToPath(import.meta.url));
export const BIN = path.join(HERE, 'node_modules', '.bin');
export const API_KEY = 'sk-agent-cli-5e1c';
export const MODEL = 'agent-model';
const START_TIMEOUT_MS = 15_000;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// config/default.yaml as shipped, with only the listener, the remote URL and
// the local endpoint replaced.
export function shippedConfig({ port, upstreamUrl, llmEndpoint }) {
  assert.ok(SOURCE_DIR, 'source directory missing (second argument or KESTRANE_SOURCE_DIR)');
  let text = readFileSync(path.join(SOURCE_DIR, 'config', 'default.yaml'), 'utf8');
  for (const [key, value] of [['bind', `127.0.0.1:${port}`], ['upstream-url', upstreamUrl], ['endpoint', llmEndpoint]]) {
    const line = new RegExp(`^(  ${key}: )"[^"\\n]*"`, 'm');
    assert.match(text, line, `config/default.yaml has no "${key}" line to replace`);
    text = text.replace(line, `$1"${value}"`);
  }
  return text;
}

// Records every request an agent sends and passes it on to the proxy,
// streaming the answer back unchanged; the status of each answer is recorded,
// and the body of an error answer too.
function startTap(target) {
  const tap = { requests: [] };
  tap.server = http.createServer((req, res) => {
    const parts = [];
    req.on('data', (c) => parts.push(c));
    req.on('end', () => {
      const body = Buffer.concat(parts);
      let json = null;
      try {
        json = JSON.parse(body.toString('utf8'));
      } catch {
        // not JSON
      }
      const record = { method: req.method, url: req.url, headers: req.headers, json, raw: body.toString('utf8') };
      tap.requests.push(record);
      const headers = { ...req.headers, host: `127.0.0.1:${target}`, 'content-length': String(body.length) };
      delete headers['transfer-encoding'];
      const out = http.request({ host: '127.0.0.1', port: target, method: req.method, path: req.url, headers }, (up) => {
        record.status = up.statusCode;
        res.writeHead(up.statusCode, up.headers);
        if (up.statusCode >= 400) {
          record.reply = '';
          up.on('data', (c) => {
            if (record.reply.length < 4096) record.reply += c.toString('utf8');
          });
        }
        up.pipe(res);
      });
      out.on('error', (e) => {
        record.error = e.message;
        if (!res.headersSent) res.writeHead(502, { 'content-type': 'text/plain' });
        res.end(`tap: ${e.message}`);
      });
      out.end(body);
    });
  });
  return new Promise((resolve) => {
    tap.server.listen(0, '127.0.0.1', () => {
      tap.base = `http://127.0.0.1:${tap.server.address().port}`;
      tap.chats = () => tap.requests.filter((q) => q.method === 'POST' && q.url.endsWith('/chat/completions'));
      resolve(tap);
    });
  });
}

// A temporary world for one test file: the secret file, the two fakes
// (the local one optional), kestrane with the shipped settings and the tap.
// localContext: the context the fake local model reports (none by default).
export async function startWorld(name, { localUp = true, localContext = 0 } = {}) {
  assert.ok(KESTRANE, 'path of the kestrane binary missing (first argument or KESTRANE_BINARY)');
  const world = { name, children: [] };
  world.dir = mkdtempSync(path.join(tmpdir(), `kestrane-agent-${name}-`));
  world.workspace = path.join(world.dir, 'workspace');
  mkdirSync(world.workspace);
  world.word = `PERIWINKLE${Math.floor(Math.random() * 9000 + 1000)}`;
  world.file = path.join(world.workspace, 'note.txt');
  writeFileSync(world.file, `Notes of the week.\nThe secret word is ${world.word}.\n`);
  const task = { file: world.file, word: world.word };
  world.remote = await startFakeModel('remote', task);
  world.local = localUp ? await startFakeModel('local', task, { contextTokens: localContext }) : null;
  const llmPort = localUp ? world.local.port : await freePort();
  const port = await freePort();
  world.llmEndpoint = `http://127.0.0.1:${llmPort}/v1/chat/completions`;
  const config = shippedConfig({ port, upstreamUrl: `${world.remote.base}/v1`, llmEndpoint: world.llmEndpoint });
  const proxyDir = path.join(world.dir, 'proxy');
  mkdirSync(proxyDir);
  writeFileSync(path.join(proxyDir, 'kestrane.yaml'), config);
  world.proxyBase = `http://127.0.0.1:${port}`;
  const p = { output: '', exit: null };
  p.child = spawn(KESTRANE, ['-c', 'kestrane.yaml'], { cwd: proxyDir, env: { ...process.env, NO_COLOR: '1' }, stdio: ['ignore', 'pipe', 'pipe'] });
  p.child.stdout.on('data', (d) => (p.output += d));
  p.child.stderr.on('data', (d) => (p.output += d));
  p.child.on('exit', (code, signal) => (p.exit = { code, signal }));
  world.proxy = p;
  const deadline = Date.now() + START_TIMEOUT_MS;
  for (;;) {
    if (p.exit) throw new Error(`kestrane exited during start-up (${JSON.stringify(p.exit)}):\n${p.output}`);
    try {
      const res = await fetch(`${world.proxyBase}/health`, { signal: AbortSignal.timeout(1000) });
      if (res.status === 200) break;
    } catch {
      // not listening yet
    }
    if (Date.now() > deadline) throw new Error(`kestrane did not answer /health within ${START_TIMEOUT_MS} ms:\n${p.output}`);
    await sleep(50);
  }
  // The reported context is looked up after start-up: wait until it is in force.
  while (localUp && localContext) {
    const ready = await fetch(`${world.proxyBase}/ready`).then((r) => r.json()).catch(() => null);
    if (ready?.context?.tokens === localContext) break;
    if (Date.now() > deadline) throw new Error(`/ready did not report the local context ${localContext}: ${JSON.stringify(ready)}`);
    await sleep(50);
  }
  world.tap = await startTap(port);
  world.clientBase = `${world.tap.base}/v1`;
  return world;
}

// AGENT_CLI_KEEP=1 keeps the temporary files and the records of a passing run as well.
export async function stopWorld(world, failedRun) {
  if (!world) return;
  const failed = failedRun || process.env.AGENT_CLI_KEEP === '1';
  for (const c of world.children) killGroup(c);
  const p = world.proxy;
  if (p && !p.exit) {
    await new Promise((resolve) => {
      const killer = setTimeout(() => p.child.kill('SIGKILL'), 3000);
      p.child.once('exit', () => {
        clearTimeout(killer);
        resolve();
      });
      p.child.kill('SIGTERM');
    });
  }
  if (failedRun && p) console.error(`kestrane output (${world.name}):\n${p.output}`);
  world.tap?.server.closeAllConnections?.();
  await new Promise((r) => (world.tap ? world.tap.server.close(() => r()) : r()));
  await world.remote?.close();
  await world.local?.close();
  if (!failed) {
    rmSync(world.dir, { recursive: true, force: true });
    return;
  }
  // What each side saw, for the diagnosis of a failure.
  const dump = (reqs) => (reqs ?? []).map(({ url, headers, json, answer, status }) => ({ url, status, authorization: headers.authorization, answer, json }));
  writeFileSync(path.join(world.dir, 'requests.json'), JSON.stringify({
    agent: dump(world.tap?.requests), remote: dump(world.remote?.requests), local: dump(world.local?.requests),
  }, null, 1));
  writeFileSync(path.join(world.dir, 'kestrane.log'), p?.output ?? '');
  console.error(`kept ${world.dir} (requests.json, kestrane.log)`);
}

// Agents run in their own process group (their launchers start helpers), which
// is killed whole; also when this process ends before their time-out.
const running = new Set();
function killGroup(child) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  try {
    process.kill(-child.pid, 'SIGKILL');
  } catch {
    child.kill('SIGKILL');
  }
}
process.on('exit', () => {
  for (const c of running) killGroup(c);
});

// Runs one agent program with a temporary HOME, bounded by timeoutMs; the
// child is killed by its pid when the time is up. The run's `requests` are
// those the tap recorded while it ran.
export function runAgent(world, { command, args, env = {}, home, timeoutMs = 120_000 }) {
  const tapBefore = world.tap.requests.length;
  return new Promise((resolve) => {
    const child = spawn(command, args, {
      cwd: world.workspace,
      env: {
        PATH: process.env.PATH,
        HOME: home,
        XDG_CONFIG_HOME: path.join(home, '.config'),
        XDG_DATA_HOME: path.join(home, '.local', 'share'),
        XDG_CACHE_HOME: path.join(home, '.cache'),
        XDG_STATE_HOME: path.join(home, '.local', 'state'),
        TMPDIR: world.dir,
        NO_COLOR: '1',
        CI: '1',
        TERM: 'dumb',
        ...env,
      },
      stdio: ['ignore', 'pipe', 'pipe'],
      detached: true,
    });
    world.children.push(child);
    running.add(child);
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (d) => (stdout += d));
    child.stderr.on('data', (d) => (stderr += d));
    let timedOut = false;
    const timer = setTimeout(() => {
      timedOut = true;
      killGroup(child);
    }, timeoutMs);
    child.on('close', (code, signal) => {
      clearTimeout(timer);
      running.delete(child);
      // Helpers the agent left behind in its group.
      try {
        process.kill(-child.pid, 'SIGKILL');
      } catch {
        // none left
      }
      resolve({ code, signal, timedOut, stdout, stderr, requests: world.tap.requests.slice(tapBefore) });
    });
  });
}

const describeRequests = (requests) => requests
  .map((q, i) => `#${i} ${q.method} ${q.url} -> ${q.status ?? 'no answer'}${q.error ? ` ${q.error}` : ''}${q.reply ? ` ${q.reply.slice(0, 400)}` : ''}`)
  .join('\n');

export function describeRun(run) {
  return `exit ${run.code}${run.signal ? ` signal ${run.signal}` : ''}${run.timedOut ? ' (timed out)' : ''}\n--- stdout\n${run.stdout.slice(-4000)}\n--- stderr\n${run.stderr.slice(-4000)}`
    + `\n--- agent -> proxy\n${describeRequests(run.requests ?? [])}`;
}

// The proxy answered none of the agent's requests with an error status: the
// fakes answer every request of a task, so an error is the proxy's own.
export function assertNoneRefused(run) {
  const refused = run.requests.filter((q) => !(q.status >= 200 && q.status < 400));
  assert.equal(refused.length, 0, `the proxy refused ${refused.length} request(s) of the agent:\n${describeRequests(refused)}\n\n${describeRun(run)}`);
}

export function newHome(world, agent) {
  const home = path.join(world.dir, `home-${agent}`);
  mkdirSync(home, { recursive: true });
  return home;
}

// Did the fake remote get the tool result with the secret word, in the
// conversation that asked the agent's question?
export function remoteSawToolResult(world, prompt) {
  return world.remote.chats().some((q) => {
    const messages = q.json?.messages ?? [];
    return textOf(messages[lastUserIndex(messages)]?.content).includes(prompt)
      && messages.some((m) => m.role === 'tool' && textOf(m.content).includes(world.word));
  });
}

// Every request the local model received holds the last user message of a
// request the agent sent, whole, and carries no authorization.
export function checkLocalRequests(world) {
  if (!world.local) return;
  const asked = world.tap.chats()
    .map((q) => q.json?.messages ?? [])
    .map((ms) => textOf(ms[lastUserIndex(ms)]?.content))
    .filter((t) => t.length > 0);
  for (const [i, q] of world.local.chats().entries()) {
    assert.equal(q.headers.authorization, undefined, `local request ${i} carries an authorization header`);
    const messages = q.json?.messages ?? [];
    const u = lastUserIndex(messages);
    assert.ok(u >= 0, `local request ${i} holds no user message (${messages.length} messages: ${messages.map((m) => `${m.role}:${textOf(m.content).length}`).join(', ')})`);
    const text = textOf(messages[u].content);
    assert.ok(asked.some((a) => text.includes(a)),
      `local request ${i}: its last user message (${text.length} bytes, starting ${JSON.stringify(text.slice(0, 120))}) does not hold the last user message of any request the agent sent`);
  }
}

// The agent's main-loop requests (those that offer tools) all went to the
// remote, each one there, and none to the local model; side requests may go
// either way.
export function assertMainLoopRemote(world) {
  const offersTools = (q) => (q.json?.tools ?? []).length > 0;
  const sent = world.tap.chats().filter(offersTools);
  assert.ok(sent.length >= 2, `the agent sent ${sent.length} requests with tools`);
  const local = world.local?.chats().filter(offersTools) ?? [];
  assert.equal(local.length, 0, `the local model received ${local.length} main-loop request(s); the first one's last user message: ${JSON.stringify(textOf(local[0]?.json?.messages?.[lastUserIndex(local[0]?.json?.messages ?? [])]?.content).slice(-300))}`);
  assert.equal(world.remote.chats().filter(offersTools).length, sent.length, 'the remote did not receive every main-loop request');
}

// /stats counts every request the proxy accepted, each answered one under the
// path that answered it, and every answer of the fake remote. An agent may
// leave a side request in flight when it exits, so the counts get up to three
// seconds to settle.
export async function checkStats(world) {
  const deadline = Date.now() + 3000;
  for (;;) {
    const stats = await (await fetch(`${world.proxyBase}/stats`)).json();
    const chats = world.tap.chats();
    const accepted = chats.filter((q) => !(q.status >= 400 && q.status < 500)).length;
    const answered = chats.filter((q) => q.status === 200).length;
    const remote = world.remote.chats().length;
    const served = stats.remote.requests + stats.remote.stream_requests + stats.llm.requests + stats.llm.stream_requests + stats.local.requests;
    const checks = [
      [stats.requests_processed, accepted, 'requests_processed: the accepted requests'],
      [stats.remote.requests + stats.remote.stream_requests, remote, 'remote requests and stream_requests: the requests the remote answered'],
      [stats.remote.total_input_tokens, remote * USAGE.prompt_tokens, 'remote total_input_tokens: the usage the remote reported'],
      [served, answered, 'requests counted under the path that answered them: the requests answered 200'],
    ];
    const wrong = checks.find(([have, want]) => have !== want);
    if (!wrong) return stats;
    if (Date.now() > deadline) assert.equal(wrong[0], wrong[1], `${wrong[2]}; stats: ${JSON.stringify(stats)}`);
    await sleep(100);
  }
}
