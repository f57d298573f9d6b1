// End-to-end test: the openai client library talks to a real kestrane process,
// which forwards to a fake upstream served by this script.
//
// Usage: node e2e.test.mjs <path-to-kestrane>   (or KESTRANE_BINARY in the environment)
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, writeFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import OpenAI from 'openai';

const KESTRANE = process.argv[2] || process.env.KESTRANE_BINARY;
const API_KEY = 'sk-test-e2e-4f1c9a';
const MODEL = 'gpt-e2e-model';
const OVERALL_TIMEOUT_MS = 60_000;
const START_TIMEOUT_MS = 15_000;

// Usage numbers differ per path so every counter in /stats can be told apart.
const PLAIN_USAGE = { prompt_tokens: 7, completion_tokens: 5, total_tokens: 12 };
const ROUTED_USAGE = { prompt_tokens: 20, completion_tokens: 9, total_tokens: 29 };
const STREAM_USAGE = { prompt_tokens: 11, completion_tokens: 3, total_tokens: 14 };
const STREAM_PIECES = ['Hello', ', wor', 'ld!'];
const ROUTED_TEXT = 'Explain the design of the payment service';

// ---------------------------------------------------------------------------
// Fake upstream: records every request, answers chat completions.

const seen = [];

function completion(content, usage) {
  return {
    id: 'chatcmpl-e2e',
    object: 'chat.completion',
    created: 1700000001,
    model: MODEL,
    choices: [{ index: 0, message: { role: 'assistant', content }, finish_reason: 'stop' }],
    usage,
  };
}

function streamChunk(delta, finish) {
  return {
    id: 'chatcmpl-e2e-stream',
    object: 'chat.completion.chunk',
    created: 1700000002,
    model: MODEL,
    choices: [{ index: 0, delta, finish_reason: finish }],
  };
}

function answer(req, res, body) {
  let parsed;
  try {
    parsed = JSON.parse(body);
  } catch {
    res.writeHead(400, { 'content-type': 'application/json' });
    res.end('{"error":"bad json"}');
    return;
  }
  if (parsed.stream) {
    res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache' });
    const events = [streamChunk({ role: 'assistant', content: '' }, null)];
    for (const piece of STREAM_PIECES) events.push(streamChunk({ content: piece }, null));
    events.push(streamChunk({}, 'stop'));
    events.push({ ...streamChunk({}, null), choices: [], usage: STREAM_USAGE });
    // One write per event, so the proxy sees several chunks.
    let i = 0;
    const next = () => {
      if (i < events.length) {
        res.write(`data: ${JSON.stringify(events[i++])}\n\n`);
        setTimeout(next, 2);
      } else {
        res.end('data: [DONE]\n\n');
      }
    };
    next();
    return;
  }
  const lastUser = [...parsed.messages].reverse().find((m) => m.role === 'user');
  const routed = lastUser && lastUser.content === ROUTED_TEXT;
  const text = routed ? 'Routed reply from the upstream.' : 'Plain reply from the upstream.';
  const headers = { 'content-type': 'application/json' };
  if (routed) headers['x-request-id'] = 'req-e2e-routed';
  res.writeHead(200, headers);
  res.end(JSON.stringify(completion(text, routed ? ROUTED_USAGE : PLAIN_USAGE)));
}

const upstream = http.createServer((req, res) => {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    const body = Buffer.concat(chunks).toString('utf8');
    seen.push({ method: req.method, url: req.url, headers: req.headers, body });
    if (req.method === 'POST' && req.url === '/v1/chat/completions') {
      answer(req, res, body);
    } else {
      res.writeHead(404);
      res.end();
    }
  });
});

// ---------------------------------------------------------------------------
// Helpers.

function listen(server) {
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => resolve(server.address().port));
  });
}

// A port that was free a moment ago; nothing listens on it afterwards.
async function freePort() {
  const s = net.createServer();
  const port = await listen(s);
  await new Promise((r) => s.close(r));
  return port;
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function getJson(url) {
  const res = await fetch(url, { signal: AbortSignal.timeout(5000) });
  assert.equal(res.status, 200, `${url} answered ${res.status}`);
  return res.json();
}

let child;
let childOutput = '';
let childExit = null;
let baseUrl;
let workDir;

function stopChild() {
  if (!child || childExit) return Promise.resolve();
  return new Promise((resolve) => {
    const killer = setTimeout(() => child.kill('SIGKILL'), 3000);
    child.once('exit', () => {
      clearTimeout(killer);
      resolve();
    });
    child.kill('SIGTERM');
  });
}

// Everything below must finish in bounded time, whatever kestrane does.
const watchdog = setTimeout(() => {
  console.error(`e2e: overall timeout of ${OVERALL_TIMEOUT_MS} ms reached`);
  if (child && !childExit) child.kill('SIGKILL');
  console.error(childOutput);
  process.exit(1);
}, OVERALL_TIMEOUT_MS);
watchdog.unref();

// ---------------------------------------------------------------------------

before(async () => {
  assert.ok(KESTRANE, 'path of the kestrane binary missing (argument or KESTRANE_BINARY)');
  const upstreamPort = await listen(upstream);
  const proxyPort = await freePort();
  const closedPort = await freePort();
  workDir = mkdtempSync(path.join(tmpdir(), 'kestrane-e2e-'));
  const configPath = path.join(workDir, 'kestrane.yaml');
  writeFileSync(
    configPath,
    [
      'server:',
      `  bind: 127.0.0.1:${proxyPort}`,
      `  upstream-url: http://127.0.0.1:${upstreamPort}/v1`,
      '  upstream-timeout-secs: 10',
      'llm:',
      `  endpoint: http://127.0.0.1:${closedPort}/v1/chat/completions`,
      '  timeout-secs: 2',
      'routing:',
      '  fast-local-intents: []',
      'logging:',
      '  level: info',
      '',
    ].join('\n'),
  );

  child = spawn(KESTRANE, ['-c', configPath], {
    cwd: workDir,
    env: { ...process.env, NO_COLOR: '1' },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  child.stdout.on('data', (d) => (childOutput += d));
  child.stderr.on('data', (d) => (childOutput += d));
  child.on('exit', (code, signal) => (childExit = { code, signal }));

  baseUrl = `http://127.0.0.1:${proxyPort}`;
  const deadline = Date.now() + START_TIMEOUT_MS;
  for (;;) {
    if (childExit) {
      throw new Error(`kestrane exited during start-up (${JSON.stringify(childExit)}):\n${childOutput}`);
    }
    try {
      const res = await fetch(`${baseUrl}/health`, { signal: AbortSignal.timeout(1000) });
      if (res.status === 200) break;
    } catch {
      // not listening yet
    }
    if (Date.now() > deadline) {
      throw new Error(`kestrane did not answer /health within ${START_TIMEOUT_MS} ms:\n${childOutput}`);
    }
    await sleep(50);
  }
});

after(async () => {
  await stopChild();
  await new Promise((r) => upstream.close(r));
  if (workDir) rmSync(workDir, { recursive: true, force: true });
  if (process.exitCode) console.error(`kestrane output:\n${childOutput}`);
});

function client(extraHeaders = {}) {
  return new OpenAI({
    baseURL: `${baseUrl}/v1`,
    apiKey: API_KEY,
    defaultHeaders: extraHeaders,
    maxRetries: 0,
    timeout: 15_000,
  });
}

function takeSeen() {
  return seen.splice(0, seen.length);
}

test('health answers the service document', async () => {
  const health = await getJson(`${baseUrl}/health`);
  assert.deepEqual(health, { service: 'kestrane', status: 'healthy', version: '0.1.0' });
});

test('plain completion over the bypass path', async () => {
  takeSeen();
  const { data, response } = await client({ 'x-kestrane-bypass': 'true' })
    .chat.completions.create({
      model: MODEL,
      messages: [{ role: 'user', content: 'Say hello' }],
    })
    .withResponse();

  assert.equal(response.status, 200);
  assert.equal(data.choices[0].message.content, 'Plain reply from the upstream.');
  assert.deepEqual(data.usage, PLAIN_USAGE);
  assert.equal(response.headers.get('x-kestrane-request-id'), null);

  const requests = takeSeen();
  assert.equal(requests.length, 1);
  const [up] = requests;
  assert.equal(up.method, 'POST');
  assert.equal(up.url, '/v1/chat/completions');
  assert.equal(up.headers.authorization, `Bearer ${API_KEY}`);
  assert.equal(up.headers['x-kestrane-bypass'], undefined, 'bypass header must not leave the proxy');
  const sent = JSON.parse(up.body);
  assert.equal(sent.model, MODEL);
  assert.deepEqual(sent.messages, [{ role: 'user', content: 'Say hello' }]);
});

test('plain completion routed through the pipeline reaches the upstream', async () => {
  takeSeen();
  const { data, response } = await client()
    .chat.completions.create({
      model: MODEL,
      messages: [{ role: 'user', content: ROUTED_TEXT }],
    })
    .withResponse();

  assert.equal(response.status, 200);
  assert.equal(data.choices[0].message.content, 'Routed reply from the upstream.');
  assert.deepEqual(data.usage, ROUTED_USAGE);
  assert.equal(response.headers.get('x-kestrane-request-id'), 'req-e2e-routed');

  const requests = takeSeen();
  assert.equal(requests.length, 1);
  assert.equal(requests[0].headers.authorization, `Bearer ${API_KEY}`);
  assert.equal(JSON.parse(requests[0].body).messages.at(-1).content, ROUTED_TEXT);
});

test('streaming completion is relayed event by event, usage counted by the proxy', async () => {
  takeSeen();
  const stream = await client().chat.completions.create({
    model: MODEL,
    messages: [{ role: 'user', content: 'Stream a greeting' }],
    stream: true,
  });
  const pieces = [];
  let usage = null;
  let finish = null;
  for await (const chunk of stream) {
    if (chunk.usage) usage = chunk.usage;
    for (const choice of chunk.choices) {
      if (choice.delta?.content) pieces.push(choice.delta.content);
      if (choice.finish_reason) finish = choice.finish_reason;
    }
  }
  assert.deepEqual(pieces, STREAM_PIECES);
  assert.equal(finish, 'stop');
  // The usage event answers the proxy's own question: counted (see /stats), not relayed.
  assert.equal(usage, null);

  const requests = takeSeen();
  assert.equal(requests.length, 1);
  const [up] = requests;
  assert.equal(up.headers.authorization, `Bearer ${API_KEY}`);
  const sent = JSON.parse(up.body);
  assert.equal(sent.stream, true);
  // The client asked for no usage report; the proxy asks for one on its behalf.
  assert.deepEqual(sent.stream_options, { include_usage: true });
});

test('stats count the requests and tokens that went through', async () => {
  const stats = await getJson(`${baseUrl}/stats`);
  assert.equal(stats.requests_processed, 3);
  assert.equal(stats.upstream, `http://127.0.0.1:${upstream.address().port}/v1`);

  const remote = stats.remote;
  assert.equal(remote.bypass_requests, 1);
  assert.equal(remote.requests, 1);
  assert.equal(remote.stream_requests, 1);
  assert.equal(remote.input_tokens, PLAIN_USAGE.prompt_tokens + ROUTED_USAGE.prompt_tokens);
  assert.equal(remote.output_tokens, PLAIN_USAGE.completion_tokens + ROUTED_USAGE.completion_tokens);
  assert.equal(remote.stream_input_tokens, STREAM_USAGE.prompt_tokens);
  assert.equal(remote.stream_output_tokens, STREAM_USAGE.completion_tokens);
  assert.equal(remote.stream_mid_errors, 0);
  assert.equal(stats.llm.requests, 0);
  assert.equal(stats.llm.stream_requests, 0);
  assert.equal(stats.local.requests, 0);

  const model = stats.per_model[MODEL];
  assert.ok(model, `per_model lacks ${MODEL}: ${JSON.stringify(stats.per_model)}`);
  assert.equal(model.requests, 2);
  assert.equal(model.stream_requests, 1);
  assert.equal(
    model.input_tokens,
    PLAIN_USAGE.prompt_tokens + ROUTED_USAGE.prompt_tokens + STREAM_USAGE.prompt_tokens,
  );
  assert.equal(
    model.output_tokens,
    PLAIN_USAGE.completion_tokens + ROUTED_USAGE.completion_tokens + STREAM_USAGE.completion_tokens,
  );
});
