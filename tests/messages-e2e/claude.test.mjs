// End-to-end test: Claude Code (`claude -p`) through a real kestrane process
// completes a task that needs a Read tool call and its result: against a fake
// Anthropic-style upstream (native mode), a fake chat upstream (translate
// mode), and a fake local model (the fast local route); with streamed
// answers, and with plain ones (every stream of the fake breaks, so Claude
// Code asks again without streaming). A recording relay between Claude Code
// and the proxy shows that the proxy refused none of its requests, and that
// in native mode each body reached the fake byte for byte.
//
// Usage: node claude.test.mjs <path-to-kestrane>   (or KESTRANE_BINARY in the environment)
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { anthropicUpstream, chatUpstream, listen, freePort, Proxies, script, stats } from './support.mjs';
import { startRecorder, describeExchanges, refusals, unequalBodies, unequalReplies } from './relay.mjs';

const KESTRANE = process.argv[2] || process.env.KESTRANE_BINARY;
const CLAUDE = path.join(path.dirname(fileURLToPath(import.meta.url)), 'node_modules', '.bin', 'claude');
const API_KEY = 'sk-ant-claude-e2e-9b2d';
const CLAUDE_TIMEOUT_MS = 45_000;
const OVERALL_TIMEOUT_MS = 300_000;
const MAGIC = 'PELICAN-42';

const anthropic = anthropicUpstream();
const chat = chatUpstream('remote');
const local = chatUpstream('local');
let proxies;
let workDir;
let project;
let notes;
const proxy = {};

const watchdog = setTimeout(() => {
  console.error(`claude e2e: overall timeout of ${OVERALL_TIMEOUT_MS} ms reached`);
  proxies?.killAll();
  process.exit(1);
}, OVERALL_TIMEOUT_MS);
watchdog.unref();

before(async () => {
  assert.ok(KESTRANE, 'path of the kestrane binary missing (argument or KESTRANE_BINARY)');
  workDir = mkdtempSync(path.join(tmpdir(), 'kestrane-claude-'));
  project = path.join(workDir, 'project');
  mkdirSync(project);
  notes = path.join(project, 'notes.txt');
  writeFileSync(notes, `Release notes.\nThe magic word is ${MAGIC}.\n`);
  // The fake model asks Claude Code to read the file and answers from what the tool gave back.
  script.toolName = 'Read';
  script.input = { file_path: notes };
  script.finalText = (result) => (result.includes(MAGIC) ? `The magic word is ${MAGIC}.` : 'The file could not be read.');

  const anthropicPort = await listen(anthropic.server);
  const chatPort = await listen(chat.server);
  const localPort = await listen(local.server);
  const closedPort = await freePort();
  proxies = new Proxies(KESTRANE, workDir);
  const remoteOnly = [
    `  upstream-url: http://127.0.0.1:${chatPort}/v1`,
    '  upstream-timeout-secs: 20',
    'llm:',
    `  endpoint: http://127.0.0.1:${closedPort}/v1/chat/completions`,
    'routing:',
    '  fast-local-intents: []',
  ];
  proxy.native = await proxies.start('native', [...remoteOnly, 'messages:', '  mode: native', `  upstream-url: http://127.0.0.1:${anthropicPort}`]);
  proxy.translate = await proxies.start('translate', [...remoteOnly, 'messages:', '  mode: translate', '  model-map:', '    "*": chat-model']);
  // The shipped routing with the local model up, large enough to take Claude
  // Code's whole prompt: only the user's words decide where a turn goes.
  proxy.shipped = await proxies.start('shipped', [
    `  upstream-url: http://127.0.0.1:${chatPort}/v1`,
    '  upstream-timeout-secs: 20',
    'llm:',
    `  endpoint: http://127.0.0.1:${localPort}/v1/chat/completions`,
    '  max-context: 32768',
    'messages:',
    '  mode: native',
    `  upstream-url: http://127.0.0.1:${anthropicPort}`,
  ]);
  // Every intent is a fast local one: the whole session is answered by the local model.
  proxy.local = await proxies.start('local', [
    `  upstream-url: http://127.0.0.1:${closedPort}/v1`,
    '  upstream-timeout-secs: 20',
    'llm:',
    `  endpoint: http://127.0.0.1:${localPort}/v1/chat/completions`,
    '  model: local-e2e-model',
    '  max-context: 1000000',
    'routing:',
    '  fast-local-intents: [SHELL, META, SIMPLE_CODE, DEBUG, VISION, REVIEW, ARCHITECTURE, EXPLORATION, UNKNOWN]',
    '  confidence-threshold: 0.0',
    'messages:',
    `  upstream-url: http://127.0.0.1:${closedPort}`,
  ]);
});

after(async () => {
  await proxies?.stopAll();
  for (const s of [anthropic, chat, local]) s.server.close();
  for (const p of proxies?.all ?? []) assert.ok(!p.output.includes(API_KEY), `${p.name} logged the API key`);
  if (workDir) rmSync(workDir, { recursive: true, force: true });
});

function runClaude(base) {
  const home = path.join(workDir, `home-${Date.now()}`);
  mkdirSync(home);
  const env = {
    PATH: process.env.PATH,
    HOME: home,
    TERM: 'dumb',
    ANTHROPIC_BASE_URL: base,
    ANTHROPIC_API_KEY: API_KEY,
    CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: '1',
    DISABLE_AUTOUPDATER: '1',
    DISABLE_TELEMETRY: '1',
  };
  const prompt = `Open ${notes} with the Read tool and tell me the magic word written in it.`;
  return new Promise((resolve) => {
    const child = spawn(CLAUDE, ['-p', prompt, '--allowedTools', 'Read', '--max-turns', '4'], { cwd: project, env, stdio: ['ignore', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (d) => (stdout += d));
    child.stderr.on('data', (d) => (stderr += d));
    const killer = setTimeout(() => child.kill('SIGKILL'), CLAUDE_TIMEOUT_MS);
    child.on('exit', (code, signal) => {
      clearTimeout(killer);
      resolve({ code, signal, stdout, stderr });
    });
  });
}

// Claude Code through a recording relay in front of the proxy.
async function recordedRun(p) {
  const recorder = await startRecorder(p.base);
  try {
    const run = await runClaude(recorder.base);
    return { run, exchanges: recorder.exchanges };
  } finally {
    await recorder.close();
  }
}

function explain(run, p, exchanges, received) {
  return `claude exit ${run.code}/${run.signal}\nstdout: ${run.stdout}\nstderr: ${run.stderr.slice(-2000)}\n`
    + `claude -> proxy:\n${describeExchanges(exchanges)}\n`
    + `fake received: ${received.map((s) => `${s.method} ${s.url} stream=${s.body?.stream}`).join(', ')}\nproxy log:\n${p.output.slice(-4000)}`;
}

const hasToolResult = (body) => JSON.stringify(body ?? {}).includes(MAGIC);
const isMessagesPost = (e) => e.method === 'POST' && e.url.split('?')[0] === '/v1/messages';

// Nothing Claude Code sent was answered with an error status by the proxy.
function assertNoneRefused(exchanges, why) {
  const refused = refusals(exchanges);
  assert.equal(refused.length, 0, `the proxy refused ${refused.length} request(s) of Claude Code:\n${describeExchanges(refused)}\n\n${why}`);
}

for (const mode of ['native', 'translate']) {
  for (const delivery of ['streamed', 'plain']) {
    test(`${mode} mode, ${delivery} answers: Claude Code reads a file through the proxy and answers from it`, async () => {
      const fake = mode === 'native' ? anthropic : chat;
      const from = fake.seen.length;
      script.breakStreams = delivery === 'plain';
      let recorded;
      try {
        recorded = await recordedRun(proxy[mode]);
      } finally {
        script.breakStreams = false;
      }
      const { run, exchanges } = recorded;
      const received = fake.seen.slice(from);
      const why = explain(run, proxy[mode], exchanges, received);
      assertNoneRefused(exchanges, why);
      assert.equal(run.code, 0, why);
      assert.match(run.stdout, new RegExp(MAGIC), why);
      const sent = exchanges.filter(isMessagesPost);
      assert.ok(sent.length >= 2, why);
      if (mode === 'native') {
        // Every body Claude Code sent reached the fake as sent, and nothing else did.
        const problems = unequalBodies(sent.map((e) => e.raw), received.filter(isMessagesPost).map((s) => s.bytes));
        assert.deepEqual(problems, [], `${problems.join('\n')}\n\n${why}`);
        const replies = unequalReplies(sent, received);
        assert.deepEqual(replies, [], `${replies.join('\n')}\n\n${why}`);
        assert.ok(received.some((s) => s.url === '/v1/messages?beta=true'), why);
        for (const s of received) assert.equal(s.headers['x-api-key'], API_KEY);
        const st = (await stats(proxy.native)).remote;
        assert.ok(st.stream_requests + st.requests >= 2, JSON.stringify(st));
      } else {
        // Each Messages request became one chat request to the fake.
        assert.equal(received.length, sent.length, why);
        for (const s of received) {
          assert.equal(s.headers.authorization, `Bearer ${API_KEY}`);
          assert.equal(s.body?.model, 'chat-model');
        }
      }
      // The turn that carried the tool's result back, answered streamed or plain.
      const toolTurns = received.filter((s) => mode === 'native'
        ? s.body?.messages?.some((m) => Array.isArray(m.content) && m.content.some((b) => b.type === 'tool_result' && hasToolResult(b)))
        : s.body?.messages?.some((m) => m.role === 'tool' && hasToolResult(m.content)));
      assert.ok(toolTurns.length > 0, why);
      const answeredAs = toolTurns.at(-1).body.stream === true ? 'streamed' : 'plain';
      assert.equal(answeredAs, delivery, why);
    });
  }
}

test('fast local route: Claude Code is answered by the local model, which never sees the key', async () => {
  const from = local.seen.length;
  const { run, exchanges } = await recordedRun(proxy.local);
  const received = local.seen.slice(from);
  const why = explain(run, proxy.local, exchanges, received);
  assertNoneRefused(exchanges, why);
  assert.equal(run.code, 0, why);
  assert.match(run.stdout, new RegExp(MAGIC), why);
  assert.ok(received.length >= 2, why);
  for (const s of received) {
    assert.equal(s.headers.authorization, undefined);
    assert.equal(s.headers['x-api-key'], undefined);
    assert.ok(!s.raw.includes(API_KEY));
    assert.equal(s.body?.model, 'local-e2e-model');
  }
  assert.ok(received.some((s) => s.body?.messages?.some((m) => m.role === 'tool' && JSON.stringify(m.content).includes(MAGIC))), why);
  const st = await stats(proxy.local);
  assert.ok(st.llm.stream_requests + st.llm.requests >= 2, JSON.stringify(st));
});

// Claude Code's user turns carry <system-reminder> blocks of its own (its
// context, its environment): they are no words of the user's, and the
// read-a-file task stays with the remote, tool loop included.
test('shipped routing, local model up: every main-loop request of Claude Code is answered remotely', async () => {
  const localFrom = local.seen.length;
  const remoteFrom = anthropic.seen.length;
  const { run, exchanges } = await recordedRun(proxy.shipped);
  const received = anthropic.seen.slice(remoteFrom);
  const why = explain(run, proxy.shipped, exchanges, received);
  assertNoneRefused(exchanges, why);
  assert.equal(run.code, 0, why);
  assert.match(run.stdout, new RegExp(MAGIC), why);
  const offersTools = (body) => Array.isArray(body?.tools) && body.tools.length > 0;
  const mainLoop = exchanges.filter(isMessagesPost).filter((e) => offersTools(JSON.parse(e.raw.toString('utf8'))));
  assert.ok(mainLoop.length >= 2, why);
  const toLocal = local.seen.slice(localFrom).filter((s) => offersTools(s.body));
  assert.equal(toLocal.length, 0, `the local model received ${toLocal.length} main-loop request(s)\n${why}`);
  assert.equal(received.filter(isMessagesPost).filter((s) => offersTools(s.body)).length, mainLoop.length, why);
  assert.ok(received.some((s) => isMessagesPost(s) && hasToolResult(s.body)), why);
});
