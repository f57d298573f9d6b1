// The Continue CLI through kestrane with the shipped settings: a task that
// needs one read-file call, answered by the remote API; and one whose wording
// makes it a shell request, answered by the local model (the CLI's short
// system prompt leaves room for the question in the local budget), or by the
// remote API when the local model is down.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import path from 'node:path';
import {
  API_KEY, BIN, MODEL, startWorld, stopWorld, runAgent, newHome, describeRun,
  remoteSawToolResult, checkLocalRequests, checkStats, assertNoneRefused,
} from './harness.mjs';
import { textOf } from './fakes.mjs';

let world;
let worldDown;
after(async () => {
  await stopWorld(world, process.exitCode);
  await stopWorld(worldDown, process.exitCode);
});

const shellPrompt = (w) => `Run your file reading tool on ${w.file} and reply with the secret word written in it.`;

function runContinue(world, prompt) {
  const home = newHome(world, 'continue');
  const config = path.join(home, 'config.yaml');
  writeFileSync(config, [
    'name: kestrane agent test',
    'version: 1.0.0',
    'schema: v1',
    'models:',
    `  - name: ${MODEL}`,
    '    provider: openai',
    `    model: ${MODEL}`,
    `    apiBase: ${world.clientBase}`,
    `    apiKey: ${API_KEY}`,
    '    roles: [chat, edit, apply]',
    '    capabilities: [tool_use]',
    '',
  ].join('\n'));
  return runAgent(world, {
    command: path.join(BIN, 'cn'),
    args: ['-p', prompt, '--auto', '--config', config],
    env: {
      CONTINUE_TELEMETRY_ENABLED: '0',
      CONTINUE_CLI_ENABLE_TELEMETRY: '0',
      CONTINUE_METRICS_ENABLED: '0',
      CONTINUE_GLOBAL_DIR: path.join(home, '.continue'),
    },
    home,
    timeoutMs: 120_000,
  });
}

test('Continue CLI reads a file and reports its word, streaming', async () => {
  world = await startWorld('continue');
  const prompt = `Read the file ${world.file} with your file reading tool and reply with the secret word written in it.`;
  const run = await runContinue(world, prompt);
  const detail = describeRun(run);
  assertNoneRefused(run);
  assert.equal(run.code, 0, detail);
  assert.ok(run.stdout.includes(world.word), `the answer lacks the secret word\n${detail}`);
  assert.ok(world.tap.chats().some((q) => q.json?.stream === true), 'no streaming request was sent');
  assert.ok(remoteSawToolResult(world, prompt), `the remote never received the tool result; remote saw ${world.remote.chats().length} requests, local ${world.local.chats().length}`);
});

test('Continue CLI: a shell request is answered by the local model, tool loop included', async () => {
  const remoteBefore = world.remote.chats().length;
  const run = await runContinue(world, shellPrompt(world));
  const detail = describeRun(run);
  assertNoneRefused(run);
  assert.equal(run.code, 0, detail);
  assert.ok(run.stdout.includes(world.word), `the answer lacks the secret word\n${detail}`);
  const local = world.local.chats();
  assert.ok(local.some((q) => q.json?.stream === true && (q.json.messages ?? []).some((m) => m.role === 'tool' && textOf(m.content).includes(world.word))),
    `the local model never received the tool result; it got ${local.length} requests, the remote ${world.remote.chats().length - remoteBefore}`);
});

test('the local model saw each question whole, and /stats counts every request', async () => {
  checkLocalRequests(world);
  await checkStats(world);
});

test('Continue CLI: a shell request with the local model down is answered by the remote', async () => {
  worldDown = await startWorld('continue-down', { localUp: false });
  const prompt = shellPrompt(worldDown);
  const run = await runContinue(worldDown, prompt);
  const detail = describeRun(run);
  assertNoneRefused(run);
  assert.equal(run.code, 0, detail);
  assert.ok(run.stdout.includes(worldDown.word), `the answer lacks the secret word\n${detail}`);
  assert.ok(remoteSawToolResult(worldDown, prompt), `the remote never received the tool result; it got ${worldDown.remote.chats().length} requests`);
  await checkStats(worldDown);
});
