// End-to-end test: the Anthropic TypeScript SDK through a real kestrane
// process, in native mode (fake Anthropic-style upstream) and translate mode
// (fake chat-completions upstream), with the fakes checking what they receive
// and, for the tool loops, a recording relay between the SDK and the proxy.
//
// Usage: node sdk.test.mjs <path-to-kestrane>   (or KESTRANE_BINARY in the environment)
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import Anthropic from '@anthropic-ai/sdk';
import { anthropicUpstream, chatUpstream, listen, freePort, Proxies, script, stats, MESSAGES_USAGE, CHAT_USAGE } from './support.mjs';
import { startRecorder, describeExchanges, refusals, unequalBodies, unequalReplies } from './relay.mjs';

const KESTRANE = process.argv[2] || process.env.KESTRANE_BINARY;
const API_KEY = 'sk-ant-e2e-key-5c1f';
const OVERALL_TIMEOUT_MS = 90_000;

script.toolName = 'get_weather';
script.input = { city: 'Oslo' };
script.finalText = (result) => `Oslo: ${result}`;

const WEATHER_TOOL = {
  name: 'get_weather',
  description: 'The weather of a city',
  input_schema: { type: 'object', properties: { city: { type: 'string' } }, required: ['city'] },
};
// An architecture question: never one of the fast local intents.
const QUESTION = 'Explain the design of the weather service, then call the tool for Oslo';

const anthropic = anthropicUpstream();
const chat = chatUpstream('translate');
let proxies;
let native;
let translate;
let guarded;
let workDir;

const watchdog = setTimeout(() => {
  console.error(`messages sdk e2e: overall timeout of ${OVERALL_TIMEOUT_MS} ms reached`);
  proxies?.killAll();
  process.exit(1);
}, OVERALL_TIMEOUT_MS);
watchdog.unref();

before(async () => {
  assert.ok(KESTRANE, 'path of the kestrane binary missing (argument or KESTRANE_BINARY)');
  const anthropicPort = await listen(anthropic.server);
  const chatPort = await listen(chat.server);
  const closedPort = await freePort();
  workDir = mkdtempSync(path.join(tmpdir(), 'kestrane-messages-sdk-'));
  proxies = new Proxies(KESTRANE, workDir);
  const common = [
    `  upstream-url: http://127.0.0.1:${chatPort}/v1`,
    '  upstream-timeout-secs: 10',
    'llm:',
    `  endpoint: http://127.0.0.1:${closedPort}/v1/chat/completions`,
    'routing:',
    '  fast-local-intents: []',
  ];
  native = await proxies.start('native', [...common, 'messages:', '  mode: native', `  upstream-url: http://127.0.0.1:${anthropicPort}`]);
  guarded = await proxies.start('guarded', [
    ...common, 'egress-guard:', '  enabled: true', '  action: redact', 'messages:', '  mode: native', `  upstream-url: http://127.0.0.1:${anthropicPort}`,
  ]);
  translate = await proxies.start('translate', [
    ...common, 'messages:', '  mode: translate', '  model-map:', '    "claude-*haiku*": chat-small', '    "claude-*": chat-big',
  ]);
});

after(async () => {
  await proxies?.stopAll();
  anthropic.server.close();
  chat.server.close();
  if (workDir) rmSync(workDir, { recursive: true, force: true });
  for (const p of proxies?.all ?? []) {
    assert.ok(!p.output.includes(API_KEY), `${p.name} logged the API key`);
  }
});

const client = (p, options = {}) => new Anthropic({ apiKey: API_KEY, baseURL: p.base, maxRetries: 0, ...options });

async function expectError(promise, Kind, status) {
  try {
    await promise;
  } catch (e) {
    assert.ok(e instanceof Kind, `expected ${Kind.name}, got ${e?.constructor?.name}: ${e}`);
    assert.equal(e.status, status);
    return e;
  }
  assert.fail(`expected ${Kind.name}`);
}

test('native: messages.create relays the upstream answer, its headers and counts cache tokens as input', async () => {
  const before = await stats(native);
  const { data: message, response } = await client(native).messages
    .create({ model: 'claude-native-plain', max_tokens: 64, messages: [{ role: 'user', content: 'Say hello' }] })
    .withResponse();
  assert.equal(message.content[0].text, script.plainText);
  assert.equal(message.stop_reason, 'end_turn');
  assert.equal(response.headers.get('request-id'), 'req_fake_plain');
  assert.equal(response.headers.get('anthropic-ratelimit-tokens-remaining'), '9999');
  const got = anthropic.seen.at(-1);
  assert.equal(got.url, '/v1/messages');
  // The SDK sends its key as x-api-key or as a bearer authorization, by version: it arrives as sent.
  assert.ok(got.headers['x-api-key'] === API_KEY || got.headers.authorization === `Bearer ${API_KEY}`, JSON.stringify(got.headers));
  assert.ok(got.headers['anthropic-version'], 'anthropic-version reached the upstream');
  const after = await stats(native);
  const m = after.per_model['claude-native-plain'];
  assert.equal(m.requests, 1);
  assert.equal(m.input_tokens, MESSAGES_USAGE.input_tokens + MESSAGES_USAGE.cache_creation_input_tokens + MESSAGES_USAGE.cache_read_input_tokens);
  assert.equal(m.output_tokens, 17);
  assert.equal(after.requests_processed, before.requests_processed + 1);
});

test('native: messages.stream gives text and a tool call; output tokens counted once', async () => {
  const stream = client(native).messages.stream({
    model: 'claude-native-stream', max_tokens: 64, tools: [WEATHER_TOOL], messages: [{ role: 'user', content: QUESTION }],
  });
  let text = '';
  stream.on('text', (t) => (text += t));
  const message = await stream.finalMessage();
  assert.equal(text, 'Let me look.');
  assert.equal(message.stop_reason, 'tool_use');
  const call = message.content.find((b) => b.type === 'tool_use');
  assert.deepEqual(call.input, { city: 'Oslo' });
  assert.equal(call.name, 'get_weather');
  const m = (await stats(native)).per_model['claude-native-stream'];
  assert.equal(m.stream_requests, 1);
  assert.equal(m.output_tokens, 17);
  assert.equal(m.input_tokens, 126);
});

test('native: the body, query string and anthropic-beta reach the upstream byte for byte', async () => {
  const body = '{ "model":"claude-native-bytes",  "max_tokens": 16,\n "thinking":{"type":"enabled","budget_tokens":1024},'
    + '"metadata":{"user_id":"u-7"},"x_future_member":[1, 2.50, {"z":null}],'
    + '"system":[{"type":"text","text":"sys","cache_control":{"type":"ephemeral"}}],'
    + '"messages":[{"role":"user","content":[{"type":"text","text":"caf\\u00e9 \u2603","cache_control":{"type":"ephemeral","ttl":"1h"}}]}]}';
  const res = await fetch(`${native.base}/v1/messages?beta=true`, {
    method: 'POST',
    headers: { 'content-type': 'application/json', 'x-api-key': API_KEY, 'anthropic-version': '2023-06-01', 'anthropic-beta': 'some-future-flag-2099-01-01,another' },
    body,
  });
  assert.equal(res.status, 200);
  await res.json();
  const got = anthropic.seen.at(-1);
  assert.equal(got.url, '/v1/messages?beta=true');
  assert.equal(got.raw, body);
  assert.equal(got.headers['anthropic-beta'], 'some-future-flag-2099-01-01,another');
  assert.equal(got.headers['x-api-key'], API_KEY);
});

test('native: 401, 429 with retry-after and 529 raise the SDK errors', async () => {
  const c = client(native);
  const ask = (model) => c.messages.create({ model, max_tokens: 8, messages: [{ role: 'user', content: 'hi' }] });
  const unauthorized = await expectError(ask('e2e-unauthorized'), Anthropic.AuthenticationError, 401);
  assert.equal(unauthorized.error?.error?.type, 'authentication_error');
  const limited = await expectError(ask('e2e-rate-limited'), Anthropic.RateLimitError, 429);
  assert.equal(limited.headers.get('retry-after'), '7');
  assert.equal(limited.headers.get('anthropic-ratelimit-requests-remaining'), '0');
  const overloaded = await expectError(ask('e2e-overloaded'), Anthropic.OverloadedError, 529);
  assert.equal(overloaded.error?.error?.type, 'overloaded_error');
});

test('native: countTokens is relayed; unknown paths and bad requests answer in the Messages shape', async () => {
  const counted = await client(native).messages.countTokens({ model: 'claude-native-count', messages: [{ role: 'user', content: 'count me' }] });
  assert.equal(counted.input_tokens, 4242);
  assert.equal(anthropic.seen.at(-1).url, '/v1/messages/count_tokens');
  const missing = await fetch(`${native.base}/v1/messages/batches-unknown?x=1`, { method: 'POST', body: '{}' });
  assert.equal(missing.status, 404);
  assert.equal((await missing.json()).error.type, 'not_found_error');
  // A request the proxy need not read whole is the remote API's to judge: relayed, its 400 relayed.
  const before = anthropic.seen.length;
  const bad = await expectError(
    client(native).messages.create({ model: 'claude-x', messages: [{ role: 'user', content: 'no max_tokens' }] }),
    Anthropic.BadRequestError, 400);
  assert.equal(anthropic.seen.length, before + 1);
  assert.equal(bad.error.error.type, 'invalid_request_error');
});

test('translate: messages.create goes to the chat upstream with the key as a bearer token and the mapped model', async () => {
  const message = await client(translate).messages.create({
    model: 'claude-3-5-haiku-latest', max_tokens: 32, system: 'Be brief.', messages: [{ role: 'user', content: 'Say hello' }],
  });
  assert.equal(message.content[0].text, script.plainText);
  assert.equal(message.model, 'claude-3-5-haiku-latest');
  assert.equal(message.usage.input_tokens, CHAT_USAGE.prompt_tokens);
  const got = chat.seen.at(-1);
  assert.equal(got.url, '/v1/chat/completions');
  assert.equal(got.headers.authorization, `Bearer ${API_KEY}`);
  assert.equal(got.headers['x-api-key'], undefined);
  assert.equal(got.body.model, 'chat-small');
  assert.equal(got.body.max_tokens, 32);
  assert.deepEqual(got.body.messages[0], { role: 'system', content: 'Be brief.' });
  assert.equal((await stats(translate)).per_model['chat-small'].input_tokens, CHAT_USAGE.prompt_tokens);
});

test('translate: a streamed tool call and its result make a full tool loop', async () => {
  const c = client(translate);
  const messages = [{ role: 'user', content: QUESTION }];
  const stream = c.messages.stream({ model: 'claude-sonnet-4-5', max_tokens: 64, tools: [WEATHER_TOOL], messages });
  const events = [];
  stream.on('streamEvent', (e) => events.push(e.type));
  const first = await stream.finalMessage();
  assert.equal(first.stop_reason, 'tool_use');
  const call = first.content.find((b) => b.type === 'tool_use');
  assert.deepEqual(call.input, { city: 'Oslo' });
  assert.deepEqual(events.filter((t) => t !== 'content_block_delta'), [
    'message_start', 'content_block_start', 'content_block_stop', 'content_block_start', 'content_block_stop', 'message_delta', 'message_stop',
  ]);
  assert.equal(first.usage.output_tokens, CHAT_USAGE.completion_tokens);
  assert.equal(chat.seen.at(-1).body.model, 'chat-big');

  messages.push({ role: 'assistant', content: first.content });
  messages.push({ role: 'user', content: [{ type: 'tool_result', tool_use_id: call.id, content: 'sunny, 21 degrees' }] });
  const second = await c.messages.create({ model: 'claude-sonnet-4-5', max_tokens: 64, tools: [WEATHER_TOOL], messages });
  assert.equal(second.content[0].text, 'Oslo: sunny, 21 degrees');
  const sent = chat.seen.at(-1).body.messages;
  const assistant = sent.find((m) => m.role === 'assistant');
  assert.equal(assistant.tool_calls[0].id, call.id);
  assert.deepEqual(JSON.parse(assistant.tool_calls[0].function.arguments), { city: 'Oslo' });
  assert.deepEqual(sent.at(-1), { role: 'tool', content: 'sunny, 21 degrees', tool_call_id: call.id });
});

test('translate: 401, 429 with retry-after and 529 raise the SDK errors; countTokens is estimated', async () => {
  const c = client(translate);
  const ask = (model) => c.messages.create({ model, max_tokens: 8, messages: [{ role: 'user', content: 'hi' }] });
  const unauthorized = await expectError(ask('e2e-unauthorized'), Anthropic.AuthenticationError, 401);
  assert.equal(unauthorized.error.error.type, 'authentication_error');
  assert.equal(unauthorized.error.error.message, 'Incorrect API key provided');
  const limited = await expectError(ask('e2e-rate-limited'), Anthropic.RateLimitError, 429);
  assert.equal(limited.headers.get('retry-after'), '7');
  const overloaded = await expectError(ask('e2e-overloaded'), Anthropic.OverloadedError, 529);
  assert.equal(overloaded.error.error.type, 'overloaded_error');
  const counted = await c.messages.countTokens({ model: 'claude-x', messages: [{ role: 'user', content: 'x'.repeat(400) }] });
  assert.equal(counted.input_tokens, 100);
  const metrics = await (await fetch(`${translate.base}/metrics`)).text();
  assert.match(metrics, /kestrane_api_requests_total\{api="messages"\} [1-9]/);
});

// Request shapes of today's and later API versions: relayed byte for byte in
// native mode, converted without a refusal in translate mode (`native: true`
// rows only make sense to a Messages upstream).
const SHAPES = [
  ['a system message inside messages', { messages: [{ role: 'user', content: 'hi' }, { role: 'system', content: 'Be brief.' }] }],
  ['a role of a later version', { messages: [{ role: 'user', content: 'hi' }, { role: 'critic_2099', content: 'x' }] }, { native: true }],
  ['a content block of a later version', { messages: [{ role: 'user', content: [{ type: 'text', text: 'hi' }, { type: 'future_block_2099', data: [1, 2.50] }] }] }],
  ['document and search_result blocks', { messages: [{ role: 'user', content: [
    { type: 'document', source: { type: 'text', media_type: 'text/plain', data: 'doc' }, citations: { enabled: true } },
    { type: 'search_result', source: 'https://example.com', title: 't', content: [{ type: 'text', text: 'r' }] },
    { type: 'text', text: 'Summarise.' }] }] }],
  ['server tool blocks and signed thinking handed back', { messages: [
    { role: 'user', content: 'find it' },
    { role: 'assistant', content: [
      { type: 'thinking', thinking: 't', signature: 'c2ln' }, { type: 'redacted_thinking', data: 'b3BhcXVl' },
      { type: 'server_tool_use', id: 'srvtoolu_1', name: 'web_search', input: { query: 'q' } },
      { type: 'web_search_tool_result', tool_use_id: 'srvtoolu_1', content: [] }, { type: 'text', text: 'found' }] },
    { role: 'user', content: [{ type: 'text', text: 'thanks', cache_control: { type: 'ephemeral', ttl: '1h' } }] }] }],
  ['versioned and later tool types, MCP servers, context management', {
    messages: [{ role: 'user', content: 'hi' }],
    tools: [{ type: 'web_search_20250305', name: 'web_search', max_uses: 2 }, { type: 'bash_20250124', name: 'bash' }, { type: 'future_tool_2099', name: 'f' },
      { name: 'custom_one', input_schema: { type: 'object' }, cache_control: { type: 'ephemeral' } }],
    mcp_servers: [{ type: 'url', url: 'https://mcp.example.com', name: 'x' }],
    context_management: { edits: [{ type: 'clear_tool_uses_20250919' }] },
    output_config: { effort: 'high' },
    system: [{ type: 'text', text: 's' }, { type: 'future_system_block_2099' }] }],
];

for (const [name, members, only] of SHAPES) {
  for (const mode of only?.native ? ['native'] : ['native', 'translate']) {
    test(`${mode}: ${name}: ${mode === 'native' ? 'relayed byte for byte' : 'converted'}, never refused`, async () => {
      const p = mode === 'native' ? native : translate;
      const fake = mode === 'native' ? anthropic : chat;
      const from = fake.seen.length;
      const body = JSON.stringify({ model: 'claude-shapes', max_tokens: 16, ...members });
      const res = await fetch(`${p.base}/v1/messages`, {
        method: 'POST', headers: { 'content-type': 'application/json', 'x-api-key': API_KEY, 'anthropic-version': '2023-06-01' }, body,
      });
      const answer = await res.text();
      assert.equal(res.status, 200, `${answer}\n${p.output.slice(-1500)}`);
      const received = fake.seen.slice(from);
      assert.equal(received.length, 1);
      if (mode === 'native') assert.equal(received[0].raw, body);
    });
  }
}

// A two-turn tool loop as agents send it today: a `system` message inside
// `messages`, cache_control markers, and a signed thinking block handed back
// in the assistant turn. The remote API takes all of it.
for (const mode of ['native', 'translate']) {
  for (const streamed of [false, true]) {
    test(`${mode}: a tool loop with today's request shapes, ${streamed ? 'streamed' : 'plain'}, is relayed and never refused`, async () => {
      const p = mode === 'native' ? native : translate;
      const fake = mode === 'native' ? anthropic : chat;
      const from = fake.seen.length;
      const recorder = await startRecorder(p.base);
      try {
        const c = new Anthropic({ apiKey: API_KEY, baseURL: recorder.base, maxRetries: 0 });
        const ask = async (messages) => {
          const params = { model: 'claude-sonnet-4-5', max_tokens: 64, tools: [WEATHER_TOOL], messages };
          return streamed ? c.messages.stream(params).finalMessage() : c.messages.create(params);
        };
        const messages = [
          { role: 'user', content: [{ type: 'text', text: QUESTION, cache_control: { type: 'ephemeral' } }] },
          { role: 'system', content: [{ type: 'text', text: 'Reply in one sentence.' }] },
        ];
        const first = await ask(messages);
        assert.equal(first.stop_reason, 'tool_use');
        const call = first.content.find((b) => b.type === 'tool_use');
        assert.deepEqual(call.input, { city: 'Oslo' });
        messages.push({ role: 'assistant', content: [{ type: 'thinking', thinking: 'The tool knows.', signature: 'c2lnbmVkLWJ5LXRoZS1tb2RlbA==' }, ...first.content] });
        messages.push({ role: 'user', content: [{ type: 'tool_result', tool_use_id: call.id, content: 'sunny, 21 degrees', cache_control: { type: 'ephemeral', ttl: '1h' } }] });
        const second = await ask(messages);
        assert.equal(second.content.find((b) => b.type === 'text')?.text, 'Oslo: sunny, 21 degrees');
      } catch (e) {
        e.message += `\nSDK -> proxy:\n${describeExchanges(recorder.exchanges)}\nproxy log:\n${p.output.slice(-2000)}`;
        throw e;
      } finally {
        await recorder.close();
      }
      const exchanges = recorder.exchanges;
      const received = fake.seen.slice(from);
      const why = `SDK -> proxy:\n${describeExchanges(exchanges)}\nfake received: ${received.map((s) => `${s.url} stream=${s.body?.stream}`).join(', ')}`;
      assert.deepEqual(refusals(exchanges), [], why);
      assert.equal(exchanges.length, 2, why);
      assert.equal(received.length, 2, why);
      for (const s of received) assert.equal(s.body?.stream === true, streamed, why);
      if (mode === 'native') {
        const problems = unequalBodies(exchanges.map((e) => e.raw), received.map((s) => s.bytes));
        assert.deepEqual(problems, [], `${problems.join('\n')}\n${why}`);
        // And the answers, events of a later API version included, came back as the remote wrote them.
        const replies = unequalReplies(exchanges, received);
        assert.deepEqual(replies, [], `${replies.join('\n')}\n${why}`);
      } else {
        // The system message keeps its place, between the question and the answer.
        const roles = received[1].body.messages.map((m) => m.role);
        assert.deepEqual(roles, ['user', 'system', 'assistant', 'tool'], why);
        assert.match(JSON.stringify(received[1].body.messages[1].content), /Reply in one sentence\./);
      }
    });
  }
}

const AWS_KEY = 'AKIAABCDEFGHIJKLMNOP';

test('a stream that breaks after it started ends with an error event, in both modes', async () => {
  for (const p of [native, translate]) {
    const stream = client(p).messages.stream({ model: 'e2e-cut', max_tokens: 8, messages: [{ role: 'user', content: 'hi' }] });
    let text = '';
    stream.on('text', (t) => (text += t));
    await assert.rejects(stream.finalMessage(), (e) => e instanceof Anthropic.APIError && /cut off|ended/.test(e.message), p.name);
    assert.equal(text, 'partial', p.name);
    assert.ok((await stats(p)).remote.stream_mid_errors >= 1, p.name);
  }
});

test('native with the egress guard: secrets in tool results and tool inputs are redacted before they leave', async () => {
  const message = await client(guarded).messages.create({
    model: 'claude-guarded', max_tokens: 16, tools: [WEATHER_TOOL],
    messages: [
      { role: 'user', content: `Explain the design; my key is ${AWS_KEY}` },
      { role: 'assistant', content: [{ type: 'tool_use', id: 'toolu_1', name: 'get_weather', input: { city: 'Oslo', token: AWS_KEY } }] },
      { role: 'user', content: [{ type: 'tool_result', tool_use_id: 'toolu_1', content: [{ type: 'text', text: `env: ${AWS_KEY}` }] }] },
    ],
  });
  assert.equal(message.content[0].text, 'Oslo: env: [REDACTED:aws-access-key#1]');
  const got = anthropic.seen.at(-1);
  assert.ok(!got.raw.includes(AWS_KEY), got.raw);
  assert.equal(got.body.messages[0].content, 'Explain the design; my key is [REDACTED:aws-access-key#1]');
  assert.equal(got.body.messages[1].content[0].input.token, '[REDACTED:aws-access-key#1]');
  assert.ok(!guarded.output.includes(AWS_KEY), 'the secret reached a log line');
});
