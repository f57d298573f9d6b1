// Shared pieces of the Messages end-to-end tests: a fake Anthropic-style
// upstream, a fake chat-completions upstream (also the fake local model),
// both answering like a tool-calling model and recording what they receive
// (the body's bytes as well), and the start and stop of a kestrane process.
import { spawn } from 'node:child_process';
import { writeFileSync } from 'node:fs';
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

function readBody(req) {
  return new Promise((resolve) => {
    const parts = [];
    req.on('data', (d) => parts.push(d));
    req.on('end', () => resolve(Buffer.concat(parts)));
  });
}

// The text of a tool result (string or blocks), in either API's shape.
function resultText(content) {
  if (typeof content === 'string') return content;
  if (Array.isArray(content)) return content.map((b) => (typeof b === 'string' ? b : b.text ?? '')).join('\n');
  return '';
}

// How a model answers a tool-calling conversation: the first turn that offers
// `toolName` asks for it with `input`; the turn that brings its result back
// answers `finalText(result)`; a conversation without tools gets `plainText`.
// With `breakStreams` set, every streamed answer fails after it started (an
// error event from the Messages fake, a cut connection from the chat one):
// clients then ask again without streaming and get plain answers.
export const script = {
  plainText: 'Hello from the fake model.',
  toolName: 'Read',
  input: {},
  finalText: (result) => `The tool said: ${result}`,
  breakStreams: false,
};

// The last message of the conversation proper: messages of other roles
// (a `system` message inside `messages`) are instructions, not turns.
const lastTurn = (messages) => messages.findLast((m) => m.role === 'user' || m.role === 'assistant' || m.role === 'tool');

// ---------------------------------------------------------------------------
// Anthropic-style upstream.

function sse(res, events, gapMs = 2) {
  res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache', 'request-id': 'req_fake_stream' });
  let i = 0;
  const next = () => {
    if (i < events.length) {
      const [name, data] = events[i++];
      res.write(`event: ${name}\ndata: ${JSON.stringify(data)}\n\n`);
      setTimeout(next, gapMs);
    } else {
      res.end();
    }
  };
  next();
}

export const MESSAGES_USAGE = { input_tokens: 21, cache_creation_input_tokens: 5, cache_read_input_tokens: 100, output_tokens: 1 };

// A stream holds an event of a later API version too: clients skip it, a
// relay passes it on.
function messagesEvents(model, blocks, stopReason, outputTokens) {
  const events = [
    ['message_start', { type: 'message_start', message: { id: 'msg_fake', type: 'message', role: 'assistant', model, content: [], stop_reason: null, stop_sequence: null, usage: MESSAGES_USAGE } }],
    ['ping', { type: 'ping' }],
    ['future_event_2099', { type: 'future_event_2099', detail: { any: ['thing', 1] } }],
  ];
  blocks.forEach((b, index) => {
    if (b.type === 'text') {
      events.push(['content_block_start', { type: 'content_block_start', index, content_block: { type: 'text', text: '' } }]);
      for (const piece of b.text.match(/.{1,8}/gs) ?? []) {
        events.push(['content_block_delta', { type: 'content_block_delta', index, delta: { type: 'text_delta', text: piece } }]);
      }
    } else {
      events.push(['content_block_start', { type: 'content_block_start', index, content_block: { type: 'tool_use', id: b.id, name: b.name, input: {} } }]);
      const json = JSON.stringify(b.input);
      const half = Math.floor(json.length / 2);
      for (const piece of [json.slice(0, half), json.slice(half)]) {
        events.push(['content_block_delta', { type: 'content_block_delta', index, delta: { type: 'input_json_delta', partial_json: piece } }]);
      }
    }
    events.push(['content_block_stop', { type: 'content_block_stop', index }]);
  });
  // Output counts are cumulative: the last message_delta holds the total.
  events.push(['message_delta', { type: 'message_delta', delta: { stop_reason: null, stop_sequence: null }, usage: { output_tokens: Math.max(1, outputTokens - 3) } }]);
  events.push(['message_delta', { type: 'message_delta', delta: { stop_reason: stopReason, stop_sequence: null }, usage: { output_tokens: outputTokens } }]);
  events.push(['message_stop', { type: 'message_stop' }]);
  return events;
}

function messagesError(res, status, type, message, headers = {}) {
  res.writeHead(status, { 'content-type': 'application/json', 'request-id': `req_fake_${status}`, ...headers });
  res.end(JSON.stringify({ type: 'error', error: { type, message } }));
}

// What a tool-calling model answers to a Messages request.
function messagesTurn(r) {
  const offered = (r.tools ?? []).some((t) => t.name === script.toolName);
  const last = lastTurn(r.messages);
  const result = Array.isArray(last?.content) ? last.content.find((b) => b.type === 'tool_result') : undefined;
  if (result) return { blocks: [{ type: 'text', text: script.finalText(resultText(result.content)) }], stop: 'end_turn' };
  if (offered) {
    return {
      blocks: [{ type: 'text', text: 'Let me look.' }, { type: 'tool_use', id: 'toolu_fake_1', name: script.toolName, input: script.input }],
      stop: 'tool_use',
    };
  }
  return { blocks: [{ type: 'text', text: script.plainText }], stop: 'end_turn' };
}

export function anthropicUpstream() {
  const seen = [];
  const server = http.createServer(async (req, res) => {
    const bytes = await readBody(req);
    const raw = bytes.toString('utf8');
    const entry = { method: req.method, url: req.url, headers: req.headers, raw, bytes };
    seen.push(entry);
    recordReply(res, entry);
    let r;
    try {
      r = JSON.parse(raw);
    } catch {
      return messagesError(res, 400, 'invalid_request_error', 'body is not JSON');
    }
    entry.body = r;
    const pathOnly = req.url.split('?')[0];
    if (pathOnly === '/v1/messages/count_tokens') {
      res.writeHead(200, { 'content-type': 'application/json' });
      return res.end(JSON.stringify({ input_tokens: 4242 }));
    }
    if (pathOnly !== '/v1/messages') return messagesError(res, 404, 'not_found_error', `no route ${req.url}`);
    if (r.model === 'e2e-unauthorized') return messagesError(res, 401, 'authentication_error', 'invalid x-api-key');
    if (r.model === 'e2e-rate-limited') {
      return messagesError(res, 429, 'rate_limit_error', 'slow down', { 'retry-after': '7', 'anthropic-ratelimit-requests-remaining': '0' });
    }
    if (r.model === 'e2e-overloaded') return messagesError(res, 529, 'overloaded_error', 'Overloaded');
    if (r.model === 'e2e-cut') {
      // The stream starts, then the connection breaks.
      const started = messagesEvents(r.model, [{ type: 'text', text: 'partial' }], 'end_turn', 3).slice(0, 5);
      res.writeHead(200, { 'content-type': 'text/event-stream' });
      for (const [name, data] of started) res.write(`event: ${name}\ndata: ${JSON.stringify(data)}\n\n`);
      return setTimeout(() => res.socket.destroy(), 20);
    }
    if (!Array.isArray(r.messages) || typeof r.max_tokens !== 'number') return messagesError(res, 400, 'invalid_request_error', 'bad request');
    const turn = messagesTurn(r);
    const outputTokens = 17;
    if (r.stream && script.breakStreams) {
      // As the remote API fails a stream it has started: an error event, then the end.
      const [start, ping] = messagesEvents(r.model, turn.blocks, turn.stop, outputTokens);
      const error = ['error', { type: 'error', error: { type: 'api_error', message: 'Internal server error' } }];
      res.writeHead(200, { 'content-type': 'text/event-stream' });
      for (const [name, data] of [start, ping, error]) res.write(`event: ${name}\ndata: ${JSON.stringify(data)}\n\n`);
      return res.end();
    }
    if (r.stream) return sse(res, messagesEvents(r.model, turn.blocks, turn.stop, outputTokens));
    res.writeHead(200, { 'content-type': 'application/json', 'request-id': 'req_fake_plain', 'anthropic-ratelimit-tokens-remaining': '9999' });
    res.end(JSON.stringify({
      id: 'msg_fake', type: 'message', role: 'assistant', model: r.model,
      content: turn.blocks, stop_reason: turn.stop, stop_sequence: null,
      usage: { ...MESSAGES_USAGE, output_tokens: outputTokens },
    }));
  });
  return { server, seen };
}

// ---------------------------------------------------------------------------
// Chat-completions upstream (and local model).

export const CHAT_USAGE = { prompt_tokens: 30, completion_tokens: 9, total_tokens: 39 };

function chatTurn(r) {
  const offered = (r.tools ?? []).find((t) => t.function?.name === script.toolName);
  const last = lastTurn(r.messages);
  if (last?.role === 'tool') return { text: script.finalText(resultText(last.content)), calls: [], finish: 'stop' };
  if (offered) return { text: 'Let me look.', calls: [{ id: 'call_fake_1', name: script.toolName, args: JSON.stringify(script.input) }], finish: 'tool_calls' };
  return { text: script.plainText, calls: [], finish: 'stop' };
}

export function chatUpstream(label) {
  const seen = [];
  const server = http.createServer(async (req, res) => {
    const bytes = await readBody(req);
    const raw = bytes.toString('utf8');
    const entry = { method: req.method, url: req.url, headers: req.headers, raw, bytes };
    seen.push(entry);
    let r;
    try {
      r = JSON.parse(raw);
    } catch {
      res.writeHead(400, { 'content-type': 'application/json' });
      return res.end(JSON.stringify({ error: { message: 'body is not JSON' } }));
    }
    entry.body = r;
    const fail = (status, message, headers = {}) => {
      res.writeHead(status, { 'content-type': 'application/json', ...headers });
      res.end(JSON.stringify({ error: { message, type: 'error', code: status } }));
    };
    if (r.model === 'e2e-unauthorized') return fail(401, 'Incorrect API key provided');
    if (r.model === 'e2e-rate-limited') return fail(429, 'Rate limit reached', { 'retry-after': '7' });
    if (r.model === 'e2e-overloaded') return fail(529, 'Overloaded');
    if (r.model === 'e2e-cut') {
      // The stream starts, then the connection breaks.
      res.writeHead(200, { 'content-type': 'text/event-stream' });
      res.write(`data: ${JSON.stringify({ id: 'c', choices: [{ index: 0, delta: { content: 'partial' } }] })}\n\n`);
      return setTimeout(() => res.socket.destroy(), 20);
    }
    if (!Array.isArray(r.messages) || r.messages.length === 0) return fail(400, 'no messages');
    const turn = chatTurn(r);
    const base = { id: `chatcmpl-${label}`, created: 1700000000, model: r.model };
    if (r.stream && script.breakStreams) {
      res.writeHead(200, { 'content-type': 'text/event-stream' });
      res.write(`data: ${JSON.stringify({ ...base, object: 'chat.completion.chunk', choices: [{ index: 0, delta: { role: 'assistant', content: '' }, finish_reason: null }] })}\n\n`);
      return setTimeout(() => res.socket.destroy(), 20);
    }
    if (!r.stream) {
      res.writeHead(200, { 'content-type': 'application/json' });
      return res.end(JSON.stringify({
        ...base, object: 'chat.completion',
        choices: [{ index: 0, finish_reason: turn.finish, message: {
          role: 'assistant', content: turn.text,
          ...(turn.calls.length ? { tool_calls: turn.calls.map((c) => ({ id: c.id, type: 'function', function: { name: c.name, arguments: c.args } })) } : {}),
        } }],
        usage: CHAT_USAGE,
      }));
    }
    const chunk = (delta, finish = null) => ({ ...base, object: 'chat.completion.chunk', choices: [{ index: 0, delta, finish_reason: finish }] });
    const events = [chunk({ role: 'assistant', content: '' })];
    for (const piece of turn.text.match(/.{1,8}/gs) ?? []) events.push(chunk({ content: piece }));
    turn.calls.forEach((c, index) => {
      events.push(chunk({ tool_calls: [{ index, id: c.id, type: 'function', function: { name: c.name, arguments: '' } }] }));
      const half = Math.floor(c.args.length / 2);
      events.push(chunk({ tool_calls: [{ index, function: { arguments: c.args.slice(0, half) } }] }));
      events.push(chunk({ tool_calls: [{ index, function: { arguments: c.args.slice(half) } }] }));
    });
    events.push(chunk({}, turn.finish));
    if (r.stream_options?.include_usage) events.push({ ...base, object: 'chat.completion.chunk', choices: [], usage: CHAT_USAGE });
    res.writeHead(200, { 'content-type': 'text/event-stream' });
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
  });
  return { server, seen };
}

// ---------------------------------------------------------------------------
// kestrane processes.

export class Proxies {
  constructor(binary, workDir, startTimeoutMs = 15_000) {
    this.binary = binary;
    this.workDir = workDir;
    this.startTimeoutMs = startTimeoutMs;
    this.all = [];
  }

  // `lines`: the YAML of the configuration after the bind address.
  async start(name, lines) {
    const port = await freePort();
    const configPath = path.join(this.workDir, `${name}.yaml`);
    writeFileSync(configPath, ['server:', `  bind: 127.0.0.1:${port}`, ...lines, ''].join('\n'));
    const p = { name, output: '', exit: null, base: `http://127.0.0.1:${port}` };
    p.child = spawn(this.binary, ['-c', configPath], { cwd: this.workDir, env: { ...process.env, NO_COLOR: '1' }, stdio: ['ignore', 'pipe', 'pipe'] });
    p.child.stdout.on('data', (d) => (p.output += d));
    p.child.stderr.on('data', (d) => (p.output += d));
    p.child.on('exit', (code, signal) => (p.exit = { code, signal }));
    this.all.push(p);
    const deadline = Date.now() + this.startTimeoutMs;
    for (;;) {
      if (p.exit) throw new Error(`${name} exited during start-up (${JSON.stringify(p.exit)}):\n${p.output}`);
      try {
        const res = await fetch(`${p.base}/health`, { signal: AbortSignal.timeout(1000) });
        if (res.status === 200) return p;
      } catch {
        // not listening yet
      }
      if (Date.now() > deadline) throw new Error(`${name} did not answer /health within ${this.startTimeoutMs} ms:\n${p.output}`);
      await sleep(50);
    }
  }

  stopAll() {
    return Promise.all(this.all.map((p) => {
      if (p.exit) return Promise.resolve();
      return new Promise((resolve) => {
        const killer = setTimeout(() => p.child.kill('SIGKILL'), 3000);
        p.child.once('exit', () => {
          clearTimeout(killer);
          resolve();
        });
        p.child.kill('SIGTERM');
      });
    }));
  }

  killAll() {
    for (const p of this.all) {
      if (!p.exit) p.child.kill('SIGKILL');
      console.error(`${p.name}:\n${p.output}`);
    }
  }
}

export async function stats(p) {
  return (await fetch(`${p.base}/stats`)).json();
}
