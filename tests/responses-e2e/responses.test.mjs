// The openai SDK's Responses calls through a real kestrane process to a fake
// remote API that answers like a tool-calling model.
//
// Usage: node responses.test.mjs <path-to-kestrane>   (or KESTRANE_BINARY)
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import path from 'node:path';
import OpenAI from 'openai';
import { startFakeUpstream, startFakeLocal, startProxy, REMOTE_USAGE, LOCAL_USAGE } from './harness.mjs';

const KESTRANE = process.argv[2] || process.env.KESTRANE_BINARY;
const API_KEY = 'sk-test-responses-7e21';

const watchdog = setTimeout(() => {
  console.error('responses e2e: overall timeout reached');
  process.exit(1);
}, 90_000);
watchdog.unref();

let upstream;
let local;
let proxy;
let workRoot;
// Every body the SDK sent, in order, as bytes.
const sentBodies = [];

const weatherTool = {
  type: 'function',
  name: 'get_weather',
  description: 'Weather of a city',
  parameters: { type: 'object', properties: { city: { type: 'string' } }, required: ['city'], additionalProperties: false },
  strict: true,
};

function client() {
  return new OpenAI({
    baseURL: `${proxy.baseUrl}/v1`,
    apiKey: API_KEY,
    maxRetries: 0,
    timeout: 15_000,
    fetch: async (url, init) => {
      if (init && typeof init.body === 'string') sentBodies.push(Buffer.from(init.body, 'utf8'));
      return fetch(url, init);
    },
  });
}

before(async () => {
  assert.ok(KESTRANE, 'path of the kestrane binary missing');
  workRoot = mkdtempSync(path.join(process.cwd(), 'run-'));
  upstream = await startFakeUpstream();
  local = await startFakeLocal();
  proxy = await startProxy(KESTRANE, { upstreamUrl: upstream.url, localUrl: local.url, workRoot });
});

after(async () => {
  if (proxy) await proxy.stop();
  for (const s of [upstream, local]) if (s) await new Promise((r) => s.server.close(r));
  if (process.exitCode && proxy) console.error(`kestrane output:\n${proxy.output}`);
  if (workRoot) rmSync(workRoot, { recursive: true, force: true });
});

// The fake upstream got exactly the bytes the SDK sent, with the SDK's key.
function assertRelayedAsSent() {
  const got = upstream.seen[upstream.seen.length - 1];
  const sent = sentBodies[sentBodies.length - 1];
  assert.ok(got && sent);
  assert.ok(got.raw.equals(sent), `body changed on the way:\n${sent}\n${got.raw}`);
  assert.equal(got.headers.authorization, `Bearer ${API_KEY}`);
  assert.equal(got.url, '/v1/responses');
}

test('responses.create: a function call, then the answer to its output', async () => {
  const openai = client();
  const first = await openai.responses.create({
    model: 'gpt-remote',
    instructions: 'Use tools.',
    input: [{ role: 'user', content: 'What is the weather in Paris?' }],
    tools: [weatherTool],
    store: false,
    include: ['reasoning.encrypted_content'],
    prompt_cache_key: 'weather-1',
  });
  assertRelayedAsSent();
  const call = first.output.find((o) => o.type === 'function_call');
  assert.ok(call, JSON.stringify(first.output));
  assert.equal(call.name, 'get_weather');
  assert.deepEqual(JSON.parse(call.arguments), { city: 'Paris' });
  assert.equal(first.usage.input_tokens, REMOTE_USAGE.input_tokens);

  const second = await openai.responses.create({
    model: 'gpt-remote',
    input: [
      { role: 'user', content: 'What is the weather in Paris?' },
      { type: 'function_call', call_id: call.call_id, name: call.name, arguments: call.arguments },
      { type: 'function_call_output', call_id: call.call_id, output: 'sunny, 21 C' },
    ],
    tools: [weatherTool],
  });
  assertRelayedAsSent();
  assert.equal(second.output_text, 'remote saw: sunny, 21 C');

  const stats = await proxy.stats();
  assert.equal(stats.per_model['gpt-remote'].requests, 2);
  assert.equal(stats.remote.input_tokens, 2 * REMOTE_USAGE.input_tokens);
  assert.equal(stats.remote.output_tokens, 2 * REMOTE_USAGE.output_tokens);
});

test('responses.stream: events of a function call and the final response', async () => {
  const before = (await proxy.stats()).remote;
  const stream = client().responses.stream({
    model: 'gpt-remote',
    input: 'What is the weather in Paris?',
    tools: [weatherTool],
  });
  const types = [];
  let args = '';
  for await (const event of stream) {
    types.push(event.type);
    if (event.type === 'response.function_call_arguments.delta') args += event.delta;
  }
  const final = await stream.finalResponse();
  assertRelayedAsSent();
  assert.equal(types[0], 'response.created');
  assert.equal(types[types.length - 1], 'response.completed');
  assert.ok(types.includes('response.function_call_arguments.done'));
  assert.deepEqual(JSON.parse(args), { city: 'Paris' });
  const call = final.output.find((o) => o.type === 'function_call');
  assert.equal(call.name, 'get_weather');

  const after = (await proxy.stats()).remote;
  assert.equal(after.stream_requests, before.stream_requests + 1);
  assert.equal(after.stream_input_tokens, before.stream_input_tokens + REMOTE_USAGE.input_tokens);
  assert.equal(after.stream_output_tokens, before.stream_output_tokens + REMOTE_USAGE.output_tokens);
});

// Shapes the proxy has no reason to know: a reasoning item with its
// encrypted content, a custom tool and its call, built-in and future tool
// types, an item type of a later API version. Relayed as sent, plain and streamed.
for (const stream of [false, true]) {
  test(`responses.create with shapes the proxy does not know is relayed as sent, ${stream ? 'streamed' : 'plain'}`, async () => {
    const body = {
      model: 'gpt-remote',
      input: [
        { type: 'message', role: 'developer', content: [{ type: 'input_text', text: 'Be terse.' }] },
        { role: 'user', content: [{ type: 'input_text', text: 'What is the weather in Paris?' }] },
        { type: 'reasoning', id: 'rs_1', summary: [], encrypted_content: 'gAAAAB-opaque-blob==' },
        { type: 'custom_tool_call', call_id: 'ct_1', name: 'apply_patch', input: '*** Begin Patch\n*** End Patch' },
        { type: 'custom_tool_call_output', call_id: 'ct_1', output: 'Done.' },
        { type: 'future_item_2099', payload: { nested: [1, 2.5, null] } },
      ],
      tools: [
        weatherTool,
        { type: 'custom', name: 'apply_patch', description: 'Patch files', format: { type: 'grammar', syntax: 'lark', definition: 'start: "x"' } },
        { type: 'web_search' },
        { type: 'future_tool_2099', settings: { on: true } },
      ],
      reasoning: { effort: 'high', summary: 'auto' },
      include: ['reasoning.encrypted_content'],
      text: { verbosity: 'low' },
      store: false,
      prompt_cache_key: 'shapes-1',
      x_future_member: { any: 'thing' },
    };
    const openai = client();
    if (stream) {
      const s = await openai.responses.create({ ...body, stream: true });
      const types = [];
      for await (const event of s) types.push(event.type);
      assert.equal(types.at(-1), 'response.completed');
    } else {
      const answer = await openai.responses.create(body);
      assert.equal(answer.status, 'completed');
    }
    assertRelayedAsSent();
  });
}

test('a 429 of the remote API raises RateLimitError', async () => {
  await assert.rejects(
    client().responses.create({ model: 'rate-limited', input: 'hi' }),
    (err) => {
      assert.ok(err instanceof OpenAI.RateLimitError, `${err && err.constructor && err.constructor.name}: ${err}`);
      assert.equal(err.status, 429);
      assert.equal(err.code, 'rate_limit_exceeded');
      return true;
    },
  );
  await assert.rejects(
    client().responses.create({ model: 'rate-limited', input: 'hi', stream: true }),
    OpenAI.RateLimitError,
  );
});

test('the local model answers a fast-local task: stream with a function call, then plain', async () => {
  const localProxy = await startProxy(KESTRANE, {
    upstreamUrl: upstream.url, localUrl: local.url, fastLocalIntents: ['SHELL'], workRoot,
  });
  try {
    const openai = new OpenAI({ baseURL: `${localProxy.baseUrl}/v1`, apiKey: API_KEY, maxRetries: 0, timeout: 15_000 });
    const shellTool = { type: 'function', name: 'exec_command', parameters: { type: 'object', properties: { cmd: { type: 'string' } } }, strict: false };
    const upstreamBefore = upstream.seen.length;
    const stream = openai.responses.stream({
      model: 'gpt-remote',
      input: 'Run `ls -1` and list the files.',
      tools: [shellTool, { type: 'web_search' }],
    });
    const types = [];
    for await (const event of stream) types.push(event.type);
    const final = await stream.finalResponse();
    assert.equal(types[0], 'response.created');
    assert.equal(types[types.length - 1], 'response.completed');
    assert.ok(types.includes('response.function_call_arguments.delta'), types.join());
    const call = final.output.find((o) => o.type === 'function_call');
    assert.ok(call, JSON.stringify(final.output));
    assert.equal(call.name, 'exec_command');
    assert.deepEqual(JSON.parse(call.arguments), { cmd: 'ls -1' });
    assert.equal(final.usage.input_tokens, LOCAL_USAGE.prompt_tokens);

    const answer = await openai.responses.create({
      model: 'gpt-remote',
      input: [
        { role: 'user', content: 'Run `ls -1` and list the files.' },
        { type: 'function_call', call_id: call.call_id, name: call.name, arguments: call.arguments },
        { type: 'function_call_output', call_id: call.call_id, output: 'a.txt\nb.txt' },
      ],
      tools: [shellTool],
    });
    assert.equal(answer.output_text, 'local saw: a.txt\nb.txt');
    assert.equal(upstream.seen.length, upstreamBefore, 'nothing went to the remote API');
    const chat = JSON.parse(local.seen[local.seen.length - 1].raw.toString('utf8'));
    assert.deepEqual(chat.messages.map((m) => m.role), ['user', 'assistant', 'tool']);
    assert.equal(chat.messages[1].tool_calls[0].id, call.call_id);
    for (const r of local.seen) assert.equal(r.headers.authorization, undefined);
    const stats = await localProxy.stats();
    assert.equal(stats.llm.stream_requests, 1);
    assert.equal(stats.llm.requests, 1);
  } finally {
    await localProxy.stop();
  }
});
