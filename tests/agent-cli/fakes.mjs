// Fake model servers for the agent tests: a remote chat-completions API and a
// local model server with the same behaviour. Each answers like a
// tool-calling model and records every request it receives.
//
// A turn of the task (the user asked, no tool result yet) calls the agent's
// read-file tool on the task's file; the turn that carries the tool result
// answers with the secret word, but only when the result holds it. Side
// requests (titles, summaries, JSON checks, forced tool calls) get a short
// text or arguments built from the schema they ask for.
import http from 'node:http';

export const USAGE = { prompt_tokens: 20, completion_tokens: 5, total_tokens: 25 };

// The text of a message content: a string, or the text parts of a list.
export function textOf(content) {
  if (typeof content === 'string') return content;
  if (!Array.isArray(content)) return '';
  return content
    .filter((p) => p && typeof p === 'object' && typeof p.text === 'string')
    .map((p) => p.text)
    .join('\n');
}

export function lastUserIndex(messages) {
  for (let i = messages.length - 1; i >= 0; i--) if (messages[i]?.role === 'user') return i;
  return -1;
}

// A value that satisfies a JSON schema well enough for an agent's side request.
function valueFor(schema, depth = 0) {
  if (!schema || typeof schema !== 'object' || depth > 6) return null;
  if (Array.isArray(schema.enum) && schema.enum.length > 0) return schema.enum[0];
  if ('const' in schema) return schema.const;
  const alternatives = schema.anyOf ?? schema.oneOf;
  if (Array.isArray(alternatives) && alternatives.length > 0) return valueFor(alternatives[0], depth + 1);
  const type = Array.isArray(schema.type) ? schema.type.find((t) => t !== 'null') : schema.type;
  switch (type) {
    case 'object': {
      const out = {};
      for (const [key, sub] of Object.entries(schema.properties ?? {})) out[key] = valueFor(sub, depth + 1);
      return out;
    }
    case 'array':
      return [];
    case 'string':
      return 'ok';
    case 'integer':
    case 'number':
      return 1;
    case 'boolean':
      return false;
    default:
      return schema.properties ? valueFor({ ...schema, type: 'object' }, depth) : null;
  }
}

const PATH_KEYS = ['absolute_path', 'file_path', 'filePath', 'filepath', 'path', 'filename', 'file'];

// The agent's tool that reads one file, and the name of its path argument.
export function readTool(tools) {
  const candidates = (tools ?? [])
    .map((t) => t?.function)
    .filter((f) => f && /read/i.test(f.name) && !/many|multi|dir|list/i.test(f.name))
    .sort((a, b) => a.name.length - b.name.length);
  for (const fn of candidates) {
    const props = fn.parameters?.properties ?? {};
    const key = PATH_KEYS.find((k) => k in props) ?? Object.keys(props).find((k) => /path|file/i.test(k));
    if (key) return { fn, key };
  }
  return null;
}

function toolCallArguments(fn, pathKey, file) {
  const args = {};
  const schema = fn.parameters ?? {};
  for (const key of schema.required ?? []) {
    if (key !== pathKey) args[key] = valueFor(schema.properties?.[key]);
  }
  if (pathKey) args[pathKey] = file;
  return args;
}

// What the model answers to one request: { text } or { call: {name, arguments} }.
function decide(r, task) {
  const messages = Array.isArray(r.messages) ? r.messages : [];
  const forced = r.tool_choice?.function?.name;
  if (forced) {
    const fn = (r.tools ?? []).map((t) => t.function).find((f) => f?.name === forced);
    return { call: { name: forced, arguments: JSON.stringify(valueFor(fn?.parameters ?? { type: 'object' })) }, kind: 'forced' };
  }
  const format = r.response_format;
  if (format?.type === 'json_schema') {
    return { text: JSON.stringify(valueFor(format.json_schema?.schema ?? { type: 'object' })), kind: 'json' };
  }
  if (format?.type === 'json_object') return { text: '{}', kind: 'json' };
  const u = lastUserIndex(messages);
  const results = messages.slice(u + 1).filter((m) => m.role === 'tool');
  if (results.length > 0) {
    const found = results.some((m) => textOf(m.content).includes(task.word));
    return {
      text: found ? `The secret word is ${task.word}.` : 'The tool result did not hold the secret word.',
      kind: found ? 'final' : 'final-without-word',
    };
  }
  const tool = task.file ? readTool(r.tools) : null;
  if (tool && u >= 0) {
    return { call: { name: tool.fn.name, arguments: JSON.stringify(toolCallArguments(tool.fn, tool.key, task.file)) }, kind: 'tool-call' };
  }
  // A side request (title, summary, classification): a short text without the word.
  if (messages.some((m) => m.role === 'system' && /JSON-only/.test(textOf(m.content)))) {
    return { text: '{"intent": "EXPLORATION", "confidence": 0.9, "reasoning": "reads a file"}', kind: 'classify' };
  }
  return { text: 'Reading a note', kind: 'text' };
}

function chunk(model, delta, finish = null) {
  return { id: 'chatcmpl-fake', object: 'chat.completion.chunk', created: 1700000000, model, choices: [{ index: 0, delta, finish_reason: finish }] };
}

function reply(res, r, answer) {
  const model = typeof r.model === 'string' ? r.model : 'fake-model';
  const callId = `call_${Math.random().toString(36).slice(2, 10)}`;
  if (!r.stream) {
    const message = answer.call
      ? { role: 'assistant', content: null, tool_calls: [{ id: callId, type: 'function', function: answer.call }] }
      : { role: 'assistant', content: answer.text };
    res.writeHead(200, { 'content-type': 'application/json' });
    res.end(JSON.stringify({
      id: 'chatcmpl-fake', object: 'chat.completion', created: 1700000000, model,
      choices: [{ index: 0, message, finish_reason: answer.call ? 'tool_calls' : 'stop' }],
      usage: USAGE,
    }));
    return;
  }
  const events = [];
  if (answer.call) {
    const args = answer.call.arguments;
    const half = Math.floor(args.length / 2);
    events.push(chunk(model, { role: 'assistant', content: null, tool_calls: [{ index: 0, id: callId, type: 'function', function: { name: answer.call.name, arguments: '' } }] }));
    events.push(chunk(model, { tool_calls: [{ index: 0, function: { arguments: args.slice(0, half) } }] }));
    events.push(chunk(model, { tool_calls: [{ index: 0, function: { arguments: args.slice(half) } }] }));
    events.push(chunk(model, {}, 'tool_calls'));
  } else {
    events.push(chunk(model, { role: 'assistant', content: '' }));
    for (const piece of answer.text.match(/.{1,8}/gs) ?? []) events.push(chunk(model, { content: piece }));
    events.push(chunk(model, {}, 'stop'));
  }
  if (r.stream_options?.include_usage) events.push({ ...chunk(model, {}), choices: [], usage: USAGE });
  res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache' });
  for (const e of events) res.write(`data: ${JSON.stringify(e)}\n\n`);
  res.end('data: [DONE]\n\n');
}

// Starts one fake on 127.0.0.1, port 0. task: { file, word } (changeable later).
// With contextTokens it reports that context as a llama.cpp server does (GET /props).
export function startFakeModel(name, task, { contextTokens = 0 } = {}) {
  const fake = { name, task, contextTokens, requests: [] };
  fake.server = http.createServer((req, res) => {
    const parts = [];
    req.on('data', (c) => parts.push(c));
    req.on('end', () => {
      const body = Buffer.concat(parts).toString('utf8');
      let json = null;
      try {
        json = JSON.parse(body);
      } catch {
        // recorded as received
      }
      const record = { method: req.method, url: req.url, headers: req.headers, body, json, at: Date.now() };
      fake.requests.push(record);
      if (req.method === 'POST' && req.url.endsWith('/chat/completions') && json) {
        const answer = decide(json, fake.task);
        record.answer = answer.kind;
        return reply(res, json, answer);
      }
      if (req.method === 'GET' && req.url === '/props' && fake.contextTokens) {
        res.writeHead(200, { 'content-type': 'application/json' });
        return res.end(JSON.stringify({ default_generation_settings: { n_ctx: fake.contextTokens }, total_slots: 1 }));
      }
      if (req.method === 'GET' && req.url.endsWith('/models')) {
        res.writeHead(200, { 'content-type': 'application/json' });
        return res.end(JSON.stringify({ object: 'list', data: [{ id: 'fake-model', object: 'model', owned_by: 'fake' }] }));
      }
      res.writeHead(404, { 'content-type': 'application/json' });
      res.end(JSON.stringify({ error: { message: `no route ${req.method} ${req.url}` } }));
    });
  });
  return new Promise((resolve, reject) => {
    fake.server.once('error', reject);
    fake.server.listen(0, '127.0.0.1', () => {
      fake.port = fake.server.address().port;
      fake.base = `http://127.0.0.1:${fake.port}`;
      fake.chats = () => fake.requests.filter((q) => q.method === 'POST' && q.url.endsWith('/chat/completions'));
      fake.close = () => new Promise((r) => { fake.server.closeAllConnections?.(); fake.server.close(() => r()); });
      resolve(fake);
    });
  });
}
