// End-to-end test: coding-agent client libraries (the openai package and the
// Vercel AI SDK) run their own tool loops through a real kestrane process
// against a fake upstream that checks every request it receives.
//
// Usage: node agents.test.mjs <path-to-kestrane>   (or KESTRANE_BINARY in the environment)
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, writeFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import OpenAI from 'openai';
import { generateText, streamText, tool, stepCountIs, Output } from 'ai';
import { createOpenAICompatible } from '@ai-sdk/openai-compatible';
import { z } from 'zod';

const KESTRANE = process.argv[2] || process.env.KESTRANE_BINARY;
const API_KEY = 'sk-test-agents-77d1';
const MODEL = 'gpt-agent-model';
// The Vercel AI SDK's model name: its tool-call turn may carry "" instead of null.
const AI_SDK_MODEL = 'gpt-agent-model-ai';
const OVERALL_TIMEOUT_MS = 90_000;
const START_TIMEOUT_MS = 15_000;

const TOOL_NAME = 'get_weather';
const CALL_ID = 'call_weather_1';
const TOOL_RESULT = 'sunny, 21 degrees';
const FINAL_TEXT = 'It is sunny in Oslo at 21 degrees.';
const USAGE = { prompt_tokens: 13, completion_tokens: 8, total_tokens: 21 };
// Classified as an architecture question: routed to the upstream, never answered locally.
const QUESTION = 'Explain the design of the weather service, then call the tool for Oslo';
const STRUCTURED_JSON = '{"city":"Oslo","temperature":21}';

// ---------------------------------------------------------------------------
// Fake upstream: answers by what it is sent and refuses (400) what is malformed.

const seen = [];

function chunkOf(delta, finish = null) {
  return {
    id: 'chatcmpl-agents',
    object: 'chat.completion.chunk',
    created: 1700000100,
    model: MODEL,
    choices: [{ index: 0, delta, finish_reason: finish }],
  };
}

function completionOf(message, finish) {
  return {
    id: 'chatcmpl-agents',
    object: 'chat.completion',
    created: 1700000100,
    model: MODEL,
    choices: [{ index: 0, message, finish_reason: finish }],
    usage: USAGE,
  };
}

// What is wrong with the second turn of a tool loop, or null.
function secondTurnProblem(messages, strictNullContent) {
  const i = messages.findIndex((m) => m.role === 'assistant' && Array.isArray(m.tool_calls));
  if (i < 0) return 'no assistant message with tool_calls';
  const call = messages[i];
  if (strictNullContent && call.content !== null) return `assistant content is ${JSON.stringify(call.content)}, not null`;
  if (!strictNullContent && !(call.content === null || call.content === '' || call.content === undefined)) {
    return `assistant content is ${JSON.stringify(call.content)}`;
  }
  const [c] = call.tool_calls;
  if (c.id !== CALL_ID || c.type !== 'function' || c.function.name !== TOOL_NAME) {
    return `tool call is ${JSON.stringify(c)}`;
  }
  if (JSON.parse(c.function.arguments).city !== 'Oslo') return `arguments are ${c.function.arguments}`;
  const result = messages[i + 1];
  if (!result || result.role !== 'tool' || result.tool_call_id !== CALL_ID) {
    return `no tool result after the call: ${JSON.stringify(result)}`;
  }
  if (!String(JSON.stringify(result.content)).includes('sunny')) return `tool result is ${JSON.stringify(result.content)}`;
  return null;
}

function sendEvents(res, events, withUsage) {
  res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache' });
  if (withUsage) events.push({ ...chunkOf({}), choices: [], usage: USAGE });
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
}

function refuse(res, status, message) {
  res.writeHead(status, { 'content-type': 'application/json' });
  res.end(JSON.stringify({ error: { message, type: 'invalid_request_error' } }));
}

function answer(req, res, body) {
  let r;
  try {
    r = JSON.parse(body);
  } catch {
    return refuse(res, 400, 'body is not JSON');
  }
  if (r.model === 'e2e-unauthorized') {
    res.writeHead(401, { 'content-type': 'application/json' });
    return res.end(JSON.stringify({ error: { message: 'Incorrect API key provided', type: 'invalid_request_error', code: 'invalid_api_key' } }));
  }
  if (r.model === 'e2e-rate-limited') {
    res.writeHead(429, { 'content-type': 'application/json', 'retry-after': '7' });
    return res.end(JSON.stringify({ error: { message: 'Rate limit reached', type: 'requests', code: 'rate_limit_exceeded' } }));
  }
  if (!Array.isArray(r.messages) || r.messages.length === 0) return refuse(res, 400, 'no messages');
  const last = r.messages.at(-1);
  const schema = r.response_format?.type === 'json_schema' ? r.response_format.json_schema?.schema : null;
  if (schema?.properties?.city && schema?.properties?.temperature) {
    // Structured output: JSON only when the request asks for it in its format.
    res.writeHead(200, { 'content-type': 'application/json' });
    return res.end(JSON.stringify(completionOf({ role: 'assistant', content: STRUCTURED_JSON }, 'stop')));
  }
  const withUsage = r.stream && r.stream_options?.include_usage === true;

  if (Array.isArray(r.tools) && r.tools.length > 0 && last.role !== 'tool') {
    // First turn: ask for the tool.
    const fn = r.tools[0].function;
    if (r.tools[0].type !== 'function' || fn.name !== TOOL_NAME) return refuse(res, 400, `unexpected tools ${JSON.stringify(r.tools)}`);
    if (!r.stream) {
      const message = {
        role: 'assistant',
        content: null,
        tool_calls: [{ id: CALL_ID, type: 'function', function: { name: TOOL_NAME, arguments: '{"city":"Oslo"}' } }],
      };
      res.writeHead(200, { 'content-type': 'application/json' });
      return res.end(JSON.stringify(completionOf(message, 'tool_calls')));
    }
    return sendEvents(res, [
      chunkOf({ role: 'assistant', tool_calls: [{ index: 0, id: CALL_ID, type: 'function', function: { name: TOOL_NAME, arguments: '' } }] }),
      chunkOf({ tool_calls: [{ index: 0, function: { arguments: '{"city":' } }] }),
      chunkOf({ tool_calls: [{ index: 0, function: { arguments: '"Oslo"}' } }] }),
      chunkOf({}, 'tool_calls'),
    ], withUsage);
  }
  if (last.role === 'tool') {
    // Second turn: the client's own record of the call and its result.
    const problem = secondTurnProblem(r.messages, r.model !== AI_SDK_MODEL);
    if (problem) return refuse(res, 400, `second turn: ${problem}`);
  }
  const text = last.role === 'tool' ? FINAL_TEXT : 'Plain answer.';
  if (!r.stream) {
    res.writeHead(200, { 'content-type': 'application/json' });
    return res.end(JSON.stringify(completionOf({ role: 'assistant', content: text }, 'stop')));
  }
  const events = [chunkOf({ role: 'assistant', content: '' })];
  for (const piece of text.match(/.{1,6}/g)) events.push(chunkOf({ content: piece }));
  events.push(chunkOf({}, 'stop'));
  sendEvents(res, events, withUsage);
}

const upstream = http.createServer((req, res) => {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    const body = Buffer.concat(chunks).toString('utf8');
    seen.push({ url: req.url, headers: req.headers, body, json: (() => { try { return JSON.parse(body); } catch { return null; } })() });
    if (req.method === 'POST' && req.url === '/v1/chat/completions') return answer(req, res, body);
    res.writeHead(404);
    res.end();
  });
});

// ---------------------------------------------------------------------------
// Two proxies: the default one (unknown members forwarded), and one that drops them.

function listen(server) {
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => resolve(server.address().port));
  });
}

async function freePort() {
  const s = net.createServer();
  const port = await listen(s);
  await new Promise((r) => s.close(r));
  return port;
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const proxies = [];
let workDir;

async function startProxy(name, upstreamPort, extraServerLines) {
  const port = await freePort();
  const closedPort = await freePort();
  const configPath = path.join(workDir, `${name}.yaml`);
  writeFileSync(configPath, [
    'server:',
    `  bind: 127.0.0.1:${port}`,
    `  upstream-url: http://127.0.0.1:${upstreamPort}/v1`,
    '  upstream-timeout-secs: 10',
    ...extraServerLines,
    'llm:',
    `  endpoint: http://127.0.0.1:${closedPort}/v1/chat/completions`,
    '  timeout-secs: 2',
    'routing:',
    '  fast-local-intents: []',
    '  remote-only-intents: [SHELL, META]',
    'logging:',
    '  level: info',
    '',
  ].join('\n'));
  const p = { name, output: '', exit: null, base: `http://127.0.0.1:${port}` };
  p.child = spawn(KESTRANE, ['-c', configPath], { cwd: workDir, env: { ...process.env, NO_COLOR: '1' }, stdio: ['ignore', 'pipe', 'pipe'] });
  p.child.stdout.on('data', (d) => (p.output += d));
  p.child.stderr.on('data', (d) => (p.output += d));
  p.child.on('exit', (code, signal) => (p.exit = { code, signal }));
  proxies.push(p);
  const deadline = Date.now() + START_TIMEOUT_MS;
  for (;;) {
    if (p.exit) throw new Error(`${name} exited during start-up (${JSON.stringify(p.exit)}):\n${p.output}`);
    try {
      const res = await fetch(`${p.base}/health`, { signal: AbortSignal.timeout(1000) });
      if (res.status === 200) return p;
    } catch {
      // not listening yet
    }
    if (Date.now() > deadline) throw new Error(`${name} did not answer /health within ${START_TIMEOUT_MS} ms:\n${p.output}`);
    await sleep(50);
  }
}

function stopProxy(p) {
  if (p.exit) return Promise.resolve();
  return new Promise((resolve) => {
    const killer = setTimeout(() => p.child.kill('SIGKILL'), 3000);
    p.child.once('exit', () => {
      clearTimeout(killer);
      resolve();
    });
    p.child.kill('SIGTERM');
  });
}

const watchdog = setTimeout(() => {
  console.error(`agents e2e: overall timeout of ${OVERALL_TIMEOUT_MS} ms reached`);
  for (const p of proxies) {
    if (!p.exit) p.child.kill('SIGKILL');
    console.error(`${p.name}:\n${p.output}`);
  }
  process.exit(1);
}, OVERALL_TIMEOUT_MS);
watchdog.unref();

let plain; // default settings: unknown members forwarded
let dropping; // server.forward-unknown-fields: false

before(async () => {
  assert.ok(KESTRANE, 'path of the kestrane binary missing (argument or KESTRANE_BINARY)');
  const upstreamPort = await listen(upstream);
  workDir = mkdtempSync(path.join(tmpdir(), 'kestrane-agents-'));
  plain = await startProxy('plain', upstreamPort, []);
  dropping = await startProxy('dropping', upstreamPort, ['  forward-unknown-fields: false']);
});

after(async () => {
  await Promise.all(proxies.map(stopProxy));
  await new Promise((r) => upstream.close(r));
  if (workDir) rmSync(workDir, { recursive: true, force: true });
  if (process.exitCode) for (const p of proxies) console.error(`${p.name} output:\n${p.output}`);
});

function openai(proxy) {
  return new OpenAI({
    baseURL: `${proxy.base}/v1`,
    apiKey: API_KEY,
    maxRetries: 0,
    timeout: 15_000,
  });
}

function takeSeen() {
  return seen.splice(0, seen.length);
}

const weatherTool = {
  type: 'function',
  function: {
    name: TOOL_NAME,
    // No description: the SDK then sends none.
    parameters: { type: 'object', properties: { city: { type: 'string' } }, required: ['city'] },
    parse: JSON.parse,
    function: async ({ city }) => (city === 'Oslo' ? TOOL_RESULT : 'unknown city'),
  },
};

// ---------------------------------------------------------------------------
// openai

for (const stream of [false, true]) {
  test(`openai runTools: two-turn tool loop ${stream ? 'streaming' : 'plain'}`, async () => {
    takeSeen();
    const runner = openai(plain).chat.completions.runTools({
      model: MODEL,
      messages: [{ role: 'user', content: QUESTION }],
      tools: [weatherTool],
      stream,
    });
    const final = await runner.finalContent();
    assert.equal(final, FINAL_TEXT);

    const requests = takeSeen();
    assert.equal(requests.length, 2, JSON.stringify(requests.map((r) => r.body)));
    for (const r of requests) assert.equal(r.headers.authorization, `Bearer ${API_KEY}`);
    const [, second] = requests.map((r) => r.json);
    const call = second.messages.find((m) => m.role === 'assistant');
    // Relayed in the canonical form: the SDK's null content stays null.
    assert.ok('content' in call);
    assert.equal(call.content, null);
    assert.equal(call.tool_calls[0].id, CALL_ID);
    assert.ok(!('description' in second.tools[0].function), 'a description appeared on the way');
    if (stream) assert.deepEqual(second.stream_options, { include_usage: true });
  });
}

for (const [model, ErrorClass, status] of [
  ['e2e-unauthorized', OpenAI.AuthenticationError, 401],
  ['e2e-rate-limited', OpenAI.RateLimitError, 429],
]) {
  test(`openai: a streamed request answered ${status} raises ${ErrorClass.name}`, async () => {
    takeSeen();
    await assert.rejects(
      async () => {
        const s = await openai(plain).chat.completions.create({
          model,
          messages: [{ role: 'user', content: QUESTION }],
          stream: true,
        });
        for await (const _ of s) {
          // no chunk is expected
        }
      },
      (err) => {
        assert.ok(err instanceof ErrorClass, `got ${err?.constructor?.name}: ${err?.message}`);
        assert.equal(err.status, status);
        if (status === 429) assert.equal(err.headers.get('retry-after'), '7');
        assert.match(err.message, status === 401 ? /Incorrect API key/ : /Rate limit reached/);
        return true;
      },
    );
    assert.equal(takeSeen().length, 1, 'retries must be off');
  });
}

test('openai: a loop reading chunk.choices[0].delta on every chunk completes', async () => {
  takeSeen();
  const s = await openai(plain).chat.completions.create({
    model: MODEL,
    messages: [{ role: 'user', content: QUESTION }],
    stream: true,
  });
  let text = '';
  let chunks = 0;
  for await (const chunk of s) {
    text += chunk.choices[0].delta.content ?? '';
    chunks += 1;
  }
  assert.equal(text, 'Plain answer.');
  assert.ok(chunks >= 3);
  const [up] = takeSeen();
  // The proxy asked for usage itself: the upstream got the request, the client never saw the event.
  assert.deepEqual(up.json.stream_options, { include_usage: true });
});

test('openai: response_format reaches the upstream unless unknown members are dropped', async () => {
  for (const [proxy, expected] of [[plain, { type: 'json_object' }], [dropping, undefined]]) {
    takeSeen();
    const done = await openai(proxy).chat.completions.create({
      model: MODEL,
      messages: [{ role: 'developer', content: 'Answer in JSON.' }, { role: 'user', content: QUESTION }],
      response_format: { type: 'json_object' },
      seed: 7,
      stop: 'END',
    });
    assert.equal(done.choices[0].message.content, 'Plain answer.');
    const [up] = takeSeen();
    assert.deepEqual(up.json.response_format, expected, proxy.name);
    assert.equal(up.json.seed, expected ? 7 : undefined, proxy.name);
    assert.equal(up.json.stop, 'END');
    assert.equal(up.json.messages[0].role, 'developer');
  }
});

// ---------------------------------------------------------------------------
// Vercel AI SDK: its own step loop over the openai-compatible provider.

function aiModel(proxy) {
  const provider = createOpenAICompatible({
    name: 'kestrane',
    baseURL: `${proxy.base}/v1`,
    apiKey: API_KEY,
    includeUsage: true,
  });
  return provider.chatModel(AI_SDK_MODEL);
}

const aiTools = {
  [TOOL_NAME]: tool({
    description: 'Current weather of a city',
    inputSchema: z.object({ city: z.string() }),
    execute: async ({ city }) => (city === 'Oslo' ? TOOL_RESULT : 'unknown city'),
  }),
};

test('Vercel AI SDK: multi-step tool call, plain', async () => {
  takeSeen();
  const result = await generateText({
    model: aiModel(plain),
    tools: aiTools,
    stopWhen: stepCountIs(4),
    prompt: QUESTION,
    maxRetries: 0,
  });
  assert.equal(result.text, FINAL_TEXT);
  assert.equal(result.steps.length, 2);
  assert.equal(result.steps[0].toolCalls[0].toolName, TOOL_NAME);
  assert.equal(result.steps[0].toolResults[0].output, TOOL_RESULT);
  const requests = takeSeen();
  assert.equal(requests.length, 2);
  for (const r of requests) assert.equal(r.headers.authorization, `Bearer ${API_KEY}`);
});

test('Vercel AI SDK: multi-step tool call, streaming', async () => {
  takeSeen();
  const result = streamText({
    model: aiModel(plain),
    tools: aiTools,
    stopWhen: stepCountIs(4),
    prompt: QUESTION,
    maxRetries: 0,
  });
  let streamed = '';
  for await (const piece of result.textStream) streamed += piece;
  assert.equal(streamed, FINAL_TEXT);
  assert.equal(await result.text, FINAL_TEXT);
  const steps = await result.steps;
  assert.equal(steps.length, 2);
  assert.equal(steps[0].toolResults[0].output, TOOL_RESULT);
  // The client asked for usage itself, so the usage event reached it.
  const usage = await result.totalUsage;
  assert.equal(usage.inputTokens, 2 * USAGE.prompt_tokens);
  const requests = takeSeen();
  assert.equal(requests.length, 2);
  for (const r of requests) assert.deepEqual(r.json.stream_options, { include_usage: true });
});

test('Vercel AI SDK: structured output (Output.object) completes with the shipped defaults', async () => {
  takeSeen();
  const provider = createOpenAICompatible({
    name: 'kestrane',
    baseURL: `${plain.base}/v1`,
    apiKey: API_KEY,
    supportsStructuredOutputs: true,
  });
  const result = await generateText({
    model: provider.chatModel(AI_SDK_MODEL),
    output: Output.object({ schema: z.object({ city: z.string(), temperature: z.number() }) }),
    prompt: QUESTION,
    maxRetries: 0,
  });
  assert.deepEqual(result.output, { city: 'Oslo', temperature: 21 });
  const [up] = takeSeen();
  assert.equal(up.json.response_format.type, 'json_schema');
});
