// opencode through kestrane with the shipped settings: a task that needs one
// read-file call, and the same task with a PDF attached.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync, readFileSync } from 'node:fs';
import path from 'node:path';
import {
  API_KEY, BIN, MODEL, startWorld, stopWorld, runAgent, newHome, describeRun,
  remoteSawToolResult, checkLocalRequests, checkStats, assertNoneRefused,
} from './harness.mjs';
import { textOf } from './fakes.mjs';

let world;
after(async () => stopWorld(world, process.exitCode));

// A name the shipped auxiliary-model patterns match.
const SMALL_MODEL = 'agent-mini';
const isTitleRequest = (q) => (q.json?.messages ?? []).some((m) => m.role === 'system' && /title generator/i.test(textOf(m.content)));

// smallModel: the model of opencode's side requests (its titles), one of the provider's.
function runOpencode(extraArgs, prompt, { smallModel = MODEL } = {}) {
  const home = newHome(world, 'opencode');
  const configDir = path.join(home, '.config', 'opencode');
  mkdirSync(configDir, { recursive: true });
  writeFileSync(path.join(configDir, 'opencode.json'), JSON.stringify({
    $schema: 'https://opencode.ai/config.json',
    autoupdate: false,
    share: 'disabled',
    model: `fake/${MODEL}`,
    small_model: `fake/${smallModel}`,
    permission: { edit: 'allow', bash: 'allow', webfetch: 'allow', external_directory: 'allow' },
    provider: {
      fake: {
        npm: '@ai-sdk/openai-compatible',
        name: 'Fake',
        options: { baseURL: world.clientBase, apiKey: API_KEY },
        models: {
          [MODEL]: {
            name: 'Agent model',
            tool_call: true,
            attachment: true,
            modalities: { input: ['text', 'pdf'], output: ['text'] },
            limit: { context: 128000, output: 4096 },
          },
          [SMALL_MODEL]: { name: 'Agent small model', tool_call: true, limit: { context: 128000, output: 4096 } },
        },
      },
    },
  }, null, 2));
  return runAgent(world, {
    command: path.join(BIN, 'opencode'),
    args: ['run', '-m', `fake/${MODEL}`, prompt, ...extraArgs],
    env: {
      OPENCODE_DISABLE_MODELS_FETCH: '1',
      OPENCODE_DISABLE_AUTOUPDATE: '1',
      OPENCODE_DISABLE_DEFAULT_PLUGINS: '1',
      OPENCODE_DISABLE_LSP_DOWNLOAD: '1',
      OPENCODE_DISABLE_CLAUDE_CODE: '1',
      OPENCODE_DISABLE_EXTERNAL_SKILLS: '1',
    },
    home,
    timeoutMs: 120_000,
  });
}

test('opencode reads a file and reports its word, streaming', async () => {
  world = await startWorld('opencode');
  const prompt = `Read the file ${world.file} with your file reading tool and reply with the secret word written in it.`;
  const run = await runOpencode([], prompt);
  const detail = describeRun(run);
  assertNoneRefused(run);
  assert.equal(run.code, 0, detail);
  assert.ok(run.stdout.includes(world.word), `the answer lacks the secret word\n${detail}`);
  assert.ok(world.tap.chats().some((q) => q.json?.stream === true), 'no streaming request was sent');
  assert.ok(remoteSawToolResult(world, prompt), `the remote never received the tool result; remote saw ${world.remote.chats().length} requests, local ${world.local.chats().length}`);
});

// A one-page PDF with correct cross-reference offsets.
function tinyPdf(text) {
  const stream = `BT /F1 18 Tf 40 100 Td (${text}) Tj ET`;
  const objects = [
    '<< /Type /Catalog /Pages 2 0 R >>',
    '<< /Type /Pages /Kids [3 0 R] /Count 1 >>',
    '<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 144] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>',
    `<< /Length ${stream.length} >>\nstream\n${stream}\nendstream`,
    '<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>',
  ];
  let out = '%PDF-1.4\n';
  const offsets = [];
  objects.forEach((body, i) => {
    offsets.push(out.length);
    out += `${i + 1} 0 obj\n${body}\nendobj\n`;
  });
  const xref = out.length;
  out += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n`;
  for (const o of offsets) out += `${String(o).padStart(10, '0')} 00000 n \n`;
  out += `trailer\n<< /Size ${objects.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  return Buffer.from(out, 'latin1');
}

test('opencode with a PDF attached completes, and the remote receives the file part unchanged', async () => {
  const pdf = tinyPdf('Quarterly figures');
  const pdfPath = path.join(world.workspace, 'figures.pdf');
  writeFileSync(pdfPath, pdf);
  const sentBefore = world.tap.chats().length;
  const remoteBefore = world.remote.chats().length;
  const run = await runOpencode(['-f', pdfPath], `Read the file ${world.file} with your file reading tool and reply with the secret word written in it. The attached PDF is for later.`);
  const detail = describeRun(run);
  assertNoneRefused(run);
  assert.equal(run.code, 0, detail);
  assert.ok(run.stdout.includes(world.word), `the answer lacks the secret word\n${detail}`);

  const fileParts = (requests) => requests.flatMap((q) => (q.json?.messages ?? []).flatMap((m) => (Array.isArray(m.content) ? m.content : []).filter((p) => p?.type === 'file')));
  const sent = fileParts(world.tap.chats().slice(sentBefore));
  assert.ok(sent.length > 0, 'opencode sent no file part');
  const data = JSON.stringify(sent[0].file);
  assert.ok(data.includes(pdf.toString('base64')), `the file part opencode sent does not carry the PDF: ${data.slice(0, 200)}`);
  const received = fileParts(world.remote.chats().slice(remoteBefore));
  assert.ok(received.length > 0, `the remote received no file part (it got ${world.remote.chats().length - remoteBefore} requests)`);
  for (const part of received) assert.deepEqual(part, sent[0]);
  // Byte for byte: the part's text as the remote received it equals the agent's.
  const rawPart = (body) => {
    const at = body?.indexOf('{"type":"file"') ?? -1;
    return at < 0 ? null : body.slice(at, body.indexOf('}}', at) + 2);
  };
  const sentRaw = rawPart(world.tap.chats().slice(sentBefore).map((q) => q.raw).find((b) => rawPart(b)));
  const receivedRaw = rawPart(world.remote.chats().slice(remoteBefore).map((q) => q.body).find((b) => rawPart(b)));
  assert.ok(sentRaw && receivedRaw?.length > 0);
  assert.equal(receivedRaw, sentRaw, 'the file part was re-encoded on the way');
});

test('opencode with an auxiliary small model: its title request is answered by the local model', async () => {
  const sentBefore = world.tap.chats().length;
  const remoteBefore = world.remote.chats().length;
  const localBefore = world.local.chats().length;
  const prompt = `Read the file ${world.file} with your file reading tool and reply with the secret word written in it.`;
  const run = await runOpencode([], prompt, { smallModel: SMALL_MODEL });
  const detail = describeRun(run);
  assertNoneRefused(run);
  assert.equal(run.code, 0, detail);
  assert.ok(run.stdout.includes(world.word), `the answer lacks the secret word\n${detail}`);
  const titles = world.tap.chats().slice(sentBefore).filter(isTitleRequest);
  assert.ok(titles.length > 0 && titles.every((q) => q.json.model === SMALL_MODEL && !(q.json.tools?.length > 0)),
    `opencode sent no title request without tools for ${SMALL_MODEL}\n${detail}`);
  const local = world.local.chats().slice(localBefore);
  assert.equal(local.filter(isTitleRequest).length, titles.length, `the local model answered ${local.filter(isTitleRequest).length} of ${titles.length} title requests`);
  assert.equal(world.remote.chats().slice(remoteBefore).filter(isTitleRequest).length, 0, 'a title request went to the remote');
  // The task itself stays with the remote.
  assert.equal(local.filter((q) => q.json?.tools?.length > 0).length, 0, 'the local model received a main-loop request');
  assert.ok(remoteSawToolResult(world, prompt), 'the remote never received the tool result');
});

test('the local model saw each question whole, and /stats counts every request', async () => {
  checkLocalRequests(world);
  await checkStats(world);
});
