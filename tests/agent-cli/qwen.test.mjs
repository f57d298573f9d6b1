// qwen-code through kestrane with the shipped settings: a task that needs one
// read-file call, with the local model up and with the local model down.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import {
  API_KEY, BIN, MODEL, startWorld, stopWorld, runAgent, newHome, describeRun,
  remoteSawToolResult, checkLocalRequests, checkStats, assertNoneRefused, assertMainLoopRemote,
} from './harness.mjs';

const worlds = [];
after(async () => {
  for (const w of worlds) await stopWorld(w, process.exitCode);
});

const promptFor = (world) => `Read the file ${world.file} with your file reading tool and reply with the secret word written in it.`;

function runQwen(world, timeoutMs) {
  const home = newHome(world, 'qwen');
  mkdirSync(path.join(home, '.qwen'), { recursive: true });
  writeFileSync(path.join(home, '.qwen', 'settings.json'), JSON.stringify({
    general: { enableAutoUpdate: false },
    privacy: { usageStatisticsEnabled: false },
    telemetry: { enabled: false },
    memory: { enableManagedAutoMemory: false },
  }));
  return runAgent(world, {
    command: path.join(BIN, 'qwen'),
    args: ['-p', promptFor(world), '--yolo', '--auth-type', 'openai'],
    env: { OPENAI_BASE_URL: world.clientBase, OPENAI_API_KEY: API_KEY, OPENAI_MODEL: MODEL },
    home,
    timeoutMs,
  });
}

for (const localUp of [true, false]) {
  test(`qwen-code reads a file and reports its word, streaming, local model ${localUp ? 'up' : 'down'}`, async () => {
    const world = await startWorld(`qwen-${localUp ? 'up' : 'down'}`, { localUp });
    worlds.push(world);
    const run = await runQwen(world, 120_000);
    const detail = describeRun(run);
    assertNoneRefused(run);
    assert.equal(run.code, 0, detail);
    checkLocalRequests(world);
    assert.ok(run.stdout.includes(world.word), `the answer lacks the secret word\n${detail}`);
    assert.ok(world.tap.chats().some((q) => q.json?.stream === true), 'no streaming request was sent');
    assert.ok(remoteSawToolResult(world, promptFor(world)), `the remote never received the tool result; remote saw ${world.remote.chats().length} requests, local ${world.local?.chats().length ?? '-'}`);
    await checkStats(world);
  });
}

// qwen-code puts a reminder listing its skills into the user turn; with a local
// model large enough to take its whole prompt, only the user's words decide,
// and a read-a-file task is no local one.
test('qwen-code reads a file with a 32,768-token local model up: every main-loop request goes remote', async () => {
  const world = await startWorld('qwen-32k', { localContext: 32768 });
  worlds.push(world);
  const run = await runQwen(world, 120_000);
  const detail = describeRun(run);
  assertNoneRefused(run);
  assert.equal(run.code, 0, detail);
  assert.ok(run.stdout.includes(world.word), `the answer lacks the secret word\n${detail}`);
  assertMainLoopRemote(world);
  assert.ok(remoteSawToolResult(world, promptFor(world)), 'the remote never received the tool result');
  checkLocalRequests(world);
  await checkStats(world);
});
