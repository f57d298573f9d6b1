// Shared pieces of the Responses end-to-end tests: a fake remote API that
// answers the Responses API like a tool-calling model, a fake local model that
// answers chat completions the same way, and the kestrane process between them.
import { spawn } from 'node:child_process';
import { mkdtempSync, writeFileSync, rmSync } from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import { recordReply } from './relay.mjs';

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export function listen(server) {
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => resolve(server.address().port));
  });
}

export async function freePort() {
  const s = net.createServer();
  const port = await listen(s);
  await new Promise((r) => s.close(r));
  return port;
}

// The command a task asks for: the first `quoted` text of the user's words.
function commandIn(text) {
  const m = /`([^`]+)`/.exec(text || '');
  return m ? m[1] : 'echo hello';
}

// Arguments for the tool a model would pick, by the tool's name.
function argumentsFor(name, command) {
  if (name === 'exec_command') return { cmd: command };
  if (name === 'shell') return { command: ['bash', '-lc', command] };
  if (name === 'shell_command') return { command };
  return { city: 'Paris' };
}

const SHELL_TOOLS = ['exec_command', 'shell', 'shell_command'];

// What a tool-calling model does next: answer with the tool's output once it
// has one, otherwise call the shell tool (or the first function tool).
export function decide({ lastIsToolOutput, toolOutput, userText, functionNames }, who) {
  if (lastIsToolOutput) return { text: `${who} saw: ${toolOutput.trim()}` };
  const name = SHELL_TOOLS.find((n) => functionNames.includes(n)) || functionNames[0];
  if (!name) return { text: `${who} says hello.` };
  return { call: { name, arguments: JSON.stringify(argumentsFor(name, commandIn(userText))) } };
}

function partsText(content) {
  if (typeof content === 'string') return content;
  if (!Array.isArray(content)) return '';
  return content.map((p) => p.text || '').join('\n');
}

// ---------------------------------------------------------------------------
// The fake remote API (Responses).

function responsesTurn(body) {
  const input = typeof body.input === 'string' ? [{ role: 'user', content: body.input }] : body.input || [];
  const last = input[input.length - 1] || {};
  const lastUser = [...input].reverse().find((i) => (i.type === undefined || i.type === 'message') && i.role === 'user');
  const functionNames = (body.tools || []).filter((t) => t.type === 'function').map((t) => t.name);
  return {
    lastIsToolOutput: last.type === 'function_call_output' || last.type === 'custom_tool_call_output',
    toolOutput: partsText(last.output),
    userText: lastUser ? partsText(lastUser.content) : '',
    functionNames,
  };
}

export const REMOTE_USAGE = {
  input_tokens: 120,
  input_tokens_details: { cached_tokens: 64 },
  output_tokens: 17,
  output_tokens_details: { reasoning_tokens: 5 },
  total_tokens: 137,
};

let responseCounter = 0;

function responseObject(id, model, status, output, usage) {
  return {
    id, object: 'response', created_at: 1700000000, status, model, output,
    error: null, incomplete_details: null, instructions: null, metadata: {},
    parallel_tool_calls: true, tool_choice: 'auto', tools: [], usage,
  };
}

function outputItems(step, id) {
  if (step.text !== undefined) {
    return [{ id: `msg_${id}`, type: 'message', status: 'completed', role: 'assistant',
      content: [{ type: 'output_text', text: step.text, annotations: [] }] }];
  }
  return [{ id: `fc_${id}`, type: 'function_call', status: 'completed', call_id: `call_${id}`,
    name: step.call.name, arguments: step.call.arguments }];
}

function responsesEvents(model, step, id) {
  const events = [];
  const add = (type, fields) => events.push({ type, sequence_number: events.length, ...fields });
  add('response.created', { response: responseObject(`resp_${id}`, model, 'in_progress', [], null) });
  add('response.in_progress', { response: responseObject(`resp_${id}`, model, 'in_progress', [], null) });
  const [item] = outputItems(step, id);
  if (item.type === 'message') {
    const text = item.content[0].text;
    add('response.output_item.added', { output_index: 0, item: { ...item, status: 'in_progress', content: [] } });
    add('response.content_part.added', { item_id: item.id, output_index: 0, content_index: 0, part: { type: 'output_text', text: '', annotations: [] } });
    for (const piece of text.match(/.{1,8}/gs)) {
      add('response.output_text.delta', { item_id: item.id, output_index: 0, content_index: 0, delta: piece, logprobs: [] });
    }
    add('response.output_text.done', { item_id: item.id, output_index: 0, content_index: 0, text, logprobs: [] });
    add('response.content_part.done', { item_id: item.id, output_index: 0, content_index: 0, part: item.content[0] });
  } else {
    add('response.output_item.added', { output_index: 0, item: { ...item, status: 'in_progress', arguments: '' } });
    add('response.function_call_arguments.delta', { item_id: item.id, output_index: 0, delta: item.arguments });
    add('response.function_call_arguments.done', { item_id: item.id, output_index: 0, arguments: item.arguments });
  }
  add('response.output_item.done', { output_index: 0, item });
  add('response.completed', { response: responseObject(`resp_${id}`, model, 'completed', [item], REMOTE_USAGE) });
  return events;
}

async function writeEvents(res, events) {
  res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache' });
  for (const e of events) {
    res.write(`event: ${e.type}\ndata: ${JSON.stringify(e)}\n\n`);
    await sleep(1);
  }
  res.end();
}

function readBody(req) {
  return new Promise((resolve) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => resolve(Buffer.concat(chunks)));
  });
}

// Model "rate-limited" gets a 429; every other request an answer.
export async function startFakeUpstream() {
  const seen = [];
  const server = http.createServer(async (req, res) => {
    const raw = await readBody(req);
    const entry = { method: req.method, url: req.url, headers: req.headers, raw, bytes: raw };
    seen.push(entry);
    recordReply(res, entry);
    if (req.method !== 'POST' || !req.url.startsWith('/v1/responses')) {
      res.writeHead(404, { 'content-type': 'application/json' });
      res.end('{"error":{"message":"not found","type":"invalid_request_error","code":null}}');
      return;
    }
    const body = JSON.parse(raw.toString('utf8'));
    if (body.model === 'rate-limited') {
      res.writeHead(429, { 'content-type': 'application/json', 'retry-after': '0' });
      res.end(JSON.stringify({ error: { message: 'Rate limit reached', type: 'requests', param: null, code: 'rate_limit_exceeded' } }));
      return;
    }
    const step = decide(responsesTurn(body), 'remote');
    const id = `r${++responseCounter}`;
    if (body.stream) {
      await writeEvents(res, responsesEvents(body.model, step, id));
      return;
    }
    res.writeHead(200, { 'content-type': 'application/json', 'x-request-id': `req_${id}` });
    res.end(JSON.stringify(responseObject(`resp_${id}`, body.model, 'completed', outputItems(step, id), REMOTE_USAGE)));
  });
  const port = await listen(server);
  return { server, port, seen, url: `http://127.0.0.1:${port}/v1` };
}

// ---------------------------------------------------------------------------
// The fake local model (chat completions).

export const LOCAL_USAGE = { prompt_tokens: 33, completion_tokens: 4, total_tokens: 37 };

function chatTurn(body) {
  const messages = body.messages || [];
  const last = messages[messages.length - 1] || {};
  const lastUser = [...messages].reverse().find((m) => m.role === 'user');
  return {
    lastIsToolOutput: last.role === 'tool',
    toolOutput: partsText(last.content),
    userText: lastUser ? partsText(lastUser.content) : '',
    functionNames: (body.tools || []).map((t) => t.function.name),
  };
}

export async function startFakeLocal() {
  const seen = [];
  const server = http.createServer(async (req, res) => {
    const raw = await readBody(req);
    // The proxy's own look at the server (its context, its models) is no
    // request of the agent's: this server reports neither.
    if (req.method !== 'POST') {
      res.writeHead(404, { 'content-type': 'application/json' });
      res.end('{"error":"not found"}');
      return;
    }
    seen.push({ method: req.method, url: req.url, headers: req.headers, raw });
    const body = JSON.parse(raw.toString('utf8') || '{}');
    const step = decide(chatTurn(body), 'local');
    const id = `l${++responseCounter}`;
    const message = step.text !== undefined
      ? { role: 'assistant', content: step.text }
      : { role: 'assistant', content: null, tool_calls: [{ id: `call_${id}`, type: 'function', function: step.call }] };
    const finish = step.text !== undefined ? 'stop' : 'tool_calls';
    if (!body.stream) {
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify({ id, object: 'chat.completion', created: 1700000000, model: body.model,
        choices: [{ index: 0, message, finish_reason: finish }], usage: LOCAL_USAGE }));
      return;
    }
    const chunk = (delta, finish_reason = null) => ({ id, object: 'chat.completion.chunk', created: 1700000000,
      model: body.model, choices: [{ index: 0, delta, finish_reason }] });
    const chunks = [chunk({ role: 'assistant', content: '' })];
    if (step.text !== undefined) {
      for (const piece of step.text.match(/.{1,6}/gs)) chunks.push(chunk({ content: piece }));
    } else {
      const a = step.call.arguments;
      chunks.push(chunk({ tool_calls: [{ index: 0, id: `call_${id}`, type: 'function', function: { name: step.call.name, arguments: '' } }] }));
      chunks.push(chunk({ tool_calls: [{ index: 0, function: { arguments: a.slice(0, 5) } }] }));
      chunks.push(chunk({ tool_calls: [{ index: 0, function: { arguments: a.slice(5) } }] }));
    }
    chunks.push(chunk({}, finish));
    if (body.stream_options && body.stream_options.include_usage) {
      chunks.push({ id, object: 'chat.completion.chunk', created: 1700000000, model: body.model, choices: [], usage: LOCAL_USAGE });
    }
    res.writeHead(200, { 'content-type': 'text/event-stream' });
    for (const c of chunks) {
      res.write(`data: ${JSON.stringify(c)}\n\n`);
      await sleep(1);
    }
    res.end('data: [DONE]\n\n');
  });
  const port = await listen(server);
  return { server, port, seen, url: `http://127.0.0.1:${port}/v1/chat/completions` };
}

// ---------------------------------------------------------------------------
// The kestrane process.

export async function startProxy(binary, { upstreamUrl, localUrl, fastLocalIntents = [], workRoot, maxContext = 131072 }) {
  const proxyPort = await freePort();
  const dir = mkdtempSync(path.join(workRoot, 'kestrane-'));
  const configPath = path.join(dir, 'kestrane.yaml');
  writeFileSync(configPath, [
    'server:',
    `  bind: 127.0.0.1:${proxyPort}`,
    `  upstream-url: ${upstreamUrl}`,
    '  upstream-timeout-secs: 20',
    'llm:',
    `  endpoint: ${localUrl}`,
    '  model: local-model',
    '  timeout-secs: 5',
    `  max-context: ${maxContext}`,
    'routing:',
    `  fast-local-intents: [${fastLocalIntents.join(', ')}]`,
    'logging:',
    '  level: debug',
    '',
  ].join('\n'));
  const proxy = { port: proxyPort, output: '', exit: null, dir };
  proxy.child = spawn(binary, ['-c', configPath], {
    cwd: dir, env: { ...process.env, NO_COLOR: '1' }, stdio: ['ignore', 'pipe', 'pipe'],
  });
  proxy.child.stdout.on('data', (d) => (proxy.output += d));
  proxy.child.stderr.on('data', (d) => (proxy.output += d));
  proxy.child.on('exit', (code, signal) => (proxy.exit = { code, signal }));
  proxy.baseUrl = `http://127.0.0.1:${proxyPort}`;
  const deadline = Date.now() + 15_000;
  for (;;) {
    if (proxy.exit) throw new Error(`kestrane exited during start-up:\n${proxy.output}`);
    try {
      const res = await fetch(`${proxy.baseUrl}/health`, { signal: AbortSignal.timeout(1000) });
      if (res.status === 200) break;
    } catch {
      // not listening yet
    }
    if (Date.now() > deadline) throw new Error(`kestrane did not start:\n${proxy.output}`);
    await sleep(50);
  }
  proxy.stop = () => new Promise((resolve) => {
    if (proxy.exit) return resolve();
    const killer = setTimeout(() => proxy.child.kill('SIGKILL'), 3000);
    proxy.child.once('exit', () => { clearTimeout(killer); resolve(); });
    proxy.child.kill('SIGTERM');
  }).then(() => rmSync(dir, { recursive: true, force: true }));
  proxy.stats = async () => (await fetch(`${proxy.baseUrl}/stats`)).json();
  return proxy;
}
