// Codex (`codex exec`) through a real kestrane process: a task that needs one
// shell call and its output, answered by a fake remote API that speaks the
// Responses API like a tool-calling model. A recording relay between Codex and
// the proxy shows that the proxy refused none of its requests and relayed
// each body to the remote API byte for byte.
//
// Usage: node codex.test.mjs <path-to-kestrane>   (or KESTRANE_BINARY)
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startFakeUpstream, startFakeLocal, startProxy, REMOTE_USAGE } from './harness.mjs';
import { startRecorder, describeExchanges, refusals, unequalBodies, unequalReplies } from './relay.mjs';

const KESTRANE = process.argv[2] || process.env.KESTRANE_BINARY;
const HERE = path.dirname(fileURLToPath(import.meta.url));
const CODEX = path.join(HERE, 'node_modules', '@openai', 'codex', 'bin', 'codex.js');
const API_KEY = 'sk-test-codex-51d0';
const CODEX_TIMEOUT_MS = 60_000;

const watchdog = setTimeout(() => {
  console.error('codex e2e: overall timeout reached');
  process.exit(1);
}, 150_000);
watchdog.unref();

let upstream;
let local;
let workRoot;

before(async () => {
  assert.ok(KESTRANE, 'path of the kestrane binary missing');
  // Outside the system temporary directory: Codex wants its home elsewhere.
  workRoot = mkdtempSync(path.join(process.cwd(), 'run-'));
  upstream = await startFakeUpstream();
  local = await startFakeLocal();
});

after(async () => {
  for (const s of [upstream, local]) if (s) await new Promise((r) => s.server.close(r));
  if (workRoot) rmSync(workRoot, { recursive: true, force: true });
});

// A temporary Codex home whose one provider is `base` (the proxy, or the
// relay in front of it), and a work folder holding the file the task reads.
function codexSetup(base, name, marker) {
  const home = path.join(workRoot, `${name}-home`);
  const work = path.join(workRoot, `${name}-work`);
  mkdirSync(home);
  mkdirSync(work);
  writeFileSync(path.join(work, 'marker.txt'), `${marker}\n`);
  writeFileSync(path.join(home, 'config.toml'), [
    'model = "gpt-remote"',
    'model_provider = "kestrane"',
    'approval_policy = "never"',
    'sandbox_mode = "danger-full-access"',
    'check_for_update_on_startup = false',
    '',
    '[analytics]',
    'enabled = false',
    '',
    '[feedback]',
    'enabled = false',
    '',
    '[model_providers.kestrane]',
    'name = "kestrane"',
    `base_url = "${base}/v1"`,
    'env_key = "KESTRANE_TEST_KEY"',
    'wire_api = "responses"',
    'request_max_retries = 0',
    'stream_max_retries = 0',
    '',
  ].join('\n'));
  return { home, work };
}

function runCodex({ home, work }, prompt) {
  return new Promise((resolve) => {
    const env = {
      ...process.env,
      CODEX_HOME: home,
      HOME: home,
      KESTRANE_TEST_KEY: API_KEY,
      NO_COLOR: '1',
      RUST_LOG: 'error',
    };
    delete env.OPENAI_API_KEY;
    delete env.OPENAI_BASE_URL;
    const child = spawn(process.execPath, [CODEX, 'exec', '--skip-git-repo-check', '--cd', work, prompt], {
      cwd: work, env, stdio: ['ignore', 'pipe', 'pipe'],
    });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (d) => (stdout += d));
    child.stderr.on('data', (d) => (stderr += d));
    const timer = setTimeout(() => child.kill('SIGKILL'), CODEX_TIMEOUT_MS);
    child.on('exit', (code, signal) => {
      clearTimeout(timer);
      resolve({ code, signal, stdout, stderr });
    });
  });
}

// Codex through a recording relay in front of the proxy.
async function recordedCodex(proxy, name, marker, prompt) {
  const recorder = await startRecorder(proxy.baseUrl);
  try {
    const result = await runCodex(codexSetup(recorder.base, name, marker), prompt);
    const shown = `exit ${result.code}\nstdout:\n${result.stdout}\nstderr:\n${result.stderr}\n`
      + `codex -> proxy:\n${describeExchanges(recorder.exchanges)}\nproxy:\n${proxy.output.slice(-6000)}`;
    const refused = refusals(recorder.exchanges);
    assert.equal(refused.length, 0, `the proxy refused ${refused.length} request(s) of Codex:\n${describeExchanges(refused)}\n\n${shown}`);
    return { result, shown, exchanges: recorder.exchanges };
  } finally {
    await recorder.close();
  }
}

test('codex exec runs one shell call through the proxy to the remote API', async () => {
  const proxy = await startProxy(KESTRANE, { upstreamUrl: upstream.url, localUrl: local.url, workRoot });
  try {
    const marker = `remote-marker-${process.pid}`;
    const upstreamBefore = upstream.seen.length;
    const { result, shown, exchanges } = await recordedCodex(proxy, 'remote', marker, 'Run `cat marker.txt` and tell me what it says.');
    assert.equal(result.code, 0, shown);
    // The answer quotes the file, which only the shell call's output held.
    assert.match(result.stdout, new RegExp(`remote saw: [\\s\\S]*${marker}`), shown);

    const turns = upstream.seen.slice(upstreamBefore).filter((r) => r.url.startsWith('/v1/responses'));
    assert.equal(turns.length, 2, shown);
    // Each request Codex sent reached the remote API, its body byte for byte.
    const sent = exchanges.filter((e) => e.method === 'POST' && e.url.startsWith('/v1/responses'));
    const problems = unequalBodies(sent.map((e) => e.raw), turns.map((r) => r.raw));
    assert.deepEqual(problems, [], `${problems.join('\n')}\n${shown}`);
    // And the events came back as the remote API wrote them.
    const replies = unequalReplies(sent, turns);
    assert.deepEqual(replies, [], `${replies.join('\n')}\n${shown}`);
    const second = JSON.parse(turns[1].raw.toString('utf8'));
    const output = second.input.find((i) => i.type === 'function_call_output');
    assert.ok(output, 'the second turn carries the shell output');
    assert.ok(JSON.stringify(output.output).includes(marker));
    assert.equal(turns[0].headers.authorization, `Bearer ${API_KEY}`);
    assert.equal(local.seen.length, 0, 'nothing went to the local model');

    const stats = await proxy.stats();
    assert.equal(stats.per_model['gpt-remote'].stream_requests, 2);
    assert.equal(stats.remote.stream_input_tokens, 2 * REMOTE_USAGE.input_tokens);
    assert.equal(stats.remote.stream_mid_errors, 0);
  } finally {
    await proxy.stop();
  }
});

test('codex exec runs a fast-local shell task through the local model', async () => {
  const proxy = await startProxy(KESTRANE, {
    upstreamUrl: upstream.url, localUrl: local.url, fastLocalIntents: ['SHELL'], workRoot,
  });
  try {
    const upstreamBefore = upstream.seen.length;
    const marker = `local-marker-${process.pid}`;
    const { result, shown } = await recordedCodex(proxy, 'local', marker, 'Run `cat marker.txt` and show the files.');
    assert.equal(result.code, 0, shown);
    assert.match(result.stdout, new RegExp(`local saw: [\\s\\S]*${marker}`), shown);
    assert.equal(upstream.seen.length, upstreamBefore, 'nothing went to the remote API');

    const calls = local.seen.map((r) => JSON.parse(r.raw.toString('utf8')));
    assert.equal(calls.length, 2, shown);
    for (const c of calls) {
      assert.equal(c.model, 'local-model');
      assert.equal(c.stream, true);
      assert.ok(c.tools.some((t) => t.function.name === 'exec_command'));
      assert.ok(!c.tools.some((t) => t.type !== 'function'), 'built-in and namespace tools are left out');
    }
    const tool = calls[1].messages.find((m) => m.role === 'tool');
    assert.ok(tool && tool.content.includes(marker), 'the shell output reached the local model');
    for (const r of local.seen) assert.equal(r.headers.authorization, undefined, 'no credential to the local model');

    const stats = await proxy.stats();
    assert.equal(stats.llm.stream_requests, 2);
    assert.equal(stats.remote.stream_requests, 0);
  } finally {
    await proxy.stop();
  }
});
