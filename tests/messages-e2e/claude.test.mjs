// End-to-end test: Claude Code (`claude -p`) through a real kestrane process
// completes a task that needs a Read tool call and its result: against a fake
// Anthropic-style upstream (native mode), a fake chat upstream (translate
// mode), and a fake local model (the fast local route).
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

const KESTRANE = process.argv[2] || process.env.KESTRANE_BINARY;
const CLAUDE = path.join(path.dirname(fileURLToPath(import.meta.url)), 'node_modules', '.bin', 'claude');
const API_KEY = 'sk-ant-claude-e2e-9b2d';
const CLAUDE_TIMEOUT_MS = 60_000;
const OVERALL_TIMEOUT_MS = 240_000;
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

function explain(run, p, seen) {
  return `claude exit ${run.code}/${run.signal}\nstdout: ${run.stdout}\nstderr: ${run.stderr}\n`
    + `requests: ${seen.map((s) => `${s.method} ${s.url}`).join(', ')}\nproxy log:\n${p.output.slice(-4000)}`;
}

const hasToolResult = (body) => JSON.stringify(body ?? {}).includes(MAGIC);

test('native mode: Claude Code reads a file through the proxy and answers from it', async () => {
  const run = await runClaude(proxy.native.base);
  const why = explain(run, proxy.native, anthropic.seen);
  assert.equal(run.code, 0, why);
  assert.match(run.stdout, new RegExp(MAGIC), why);
  const messages = anthropic.seen.filter((s) => s.url.split('?')[0] === '/v1/messages');
  assert.ok(messages.some((s) => s.url === '/v1/messages?beta=true'), why);
  for (const s of messages) assert.equal(s.headers['x-api-key'], API_KEY);
  // The second turn carried the tool's result back to the model.
  const turn = messages.find((s) => s.body?.messages?.some((m) => Array.isArray(m.content) && m.content.some((b) => b.type === 'tool_result')));
  assert.ok(turn && hasToolResult(turn.body), why);
  assert.ok((await stats(proxy.native)).remote.stream_requests + (await stats(proxy.native)).remote.requests >= 2);
});

test('translate mode: Claude Code completes the same task against a chat-completions upstream', async () => {
  const run = await runClaude(proxy.translate.base);
  const why = explain(run, proxy.translate, chat.seen);
  assert.equal(run.code, 0, why);
  assert.match(run.stdout, new RegExp(MAGIC), why);
  for (const s of chat.seen) {
    assert.equal(s.headers.authorization, `Bearer ${API_KEY}`);
    assert.equal(s.body?.model, 'chat-model');
  }
  const turn = chat.seen.find((s) => s.body?.messages?.some((m) => m.role === 'tool'));
  assert.ok(turn, why);
  const result = turn.body.messages.find((m) => m.role === 'tool');
  assert.ok(JSON.stringify(result.content).includes(MAGIC), why);
});

test('fast local route: Claude Code is answered by the local model, which never sees the key', async () => {
  const run = await runClaude(proxy.local.base);
  const why = explain(run, proxy.local, local.seen);
  assert.equal(run.code, 0, why);
  assert.match(run.stdout, new RegExp(MAGIC), why);
  assert.ok(local.seen.length >= 2, why);
  for (const s of local.seen) {
    assert.equal(s.headers.authorization, undefined);
    assert.equal(s.headers['x-api-key'], undefined);
    assert.ok(!s.raw.includes(API_KEY));
    assert.equal(s.body?.model, 'local-e2e-model');
  }
  assert.ok(local.seen.some((s) => s.body?.messages?.some((m) => m.role === 'tool' && JSON.stringify(m.content).includes(MAGIC))), why);
  const st = await stats(proxy.local);
  assert.ok(st.llm.stream_requests + st.llm.requests >= 2, JSON.stringify(st));
});
