// Soak driver for scripts/soak: a slow fake upstream (also the local model), one
// kestrane, and clients that keep streams opening, finishing and aborting over
// HTTP/1.1 and HTTP/2. Every ten seconds it prints the kestrane process's RSS,
// open descriptors and upstream connections; at the end, the RSS slope.
//
//   node scripts/soak.mjs KESTRANE_BINARY MINUTES
//   node scripts/soak.mjs --upstream PORT_FILE      (the fake upstream, started by the above)
//
// Everything runs on 127.0.0.1. Only the processes started here are stopped, by pid.
import fs from 'node:fs';
import http from 'node:http';
import http2 from 'node:http2';
import os from 'node:os';
import path from 'node:path';

import { Processes, freePort } from './lib/processes.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const LOCAL_MODEL = 'soak-local-model';

// ---------------------------------------------------------------------------
// Fake upstream: every POST answers after a short pause; a streaming request
// gets EVENTS chunks EVENT_MS apart, then a usage chunk and [DONE]. The pause
// before the first byte lets clients leave while the upstream is silent.

function runUpstream(portFile) {
  const EVENTS = 20;
  const EVENT_MS = 40;
  const chunk = (text) =>
    `data: ${JSON.stringify({ id: 'c1', object: 'chat.completion.chunk', created: 1, model: 'm', choices: [{ index: 0, delta: { content: text }, finish_reason: null }] })}\n\n`;
  const usage = `data: ${JSON.stringify({ id: 'c1', object: 'chat.completion.chunk', created: 1, model: 'm', choices: [], usage: { prompt_tokens: 11, completion_tokens: EVENTS, total_tokens: 11 + EVENTS } })}\n\n`;
  const plain = JSON.stringify({
    id: 'c1', object: 'chat.completion', created: 1, model: 'm',
    choices: [{ index: 0, message: { role: 'assistant', content: 'ok' }, finish_reason: 'stop' }],
    usage: { prompt_tokens: 11, completion_tokens: 1, total_tokens: 12 },
  });
  const server = http.createServer((req, res) => {
    const body = [];
    req.on('data', (d) => body.push(d));
    req.on('end', () => {
      let stream = false;
      try {
        stream = JSON.parse(Buffer.concat(body).toString()).stream === true;
      } catch {
        // not JSON: answered as a plain request
      }
      const timers = new Set();
      const later = (ms, fn) => {
        const t = setTimeout(() => {
          timers.delete(t);
          fn();
        }, ms);
        timers.add(t);
      };
      res.on('close', () => timers.forEach(clearTimeout));
      later(Math.floor(Math.random() * 300), () => {
        if (!stream) {
          res.writeHead(200, { 'content-type': 'application/json', 'content-length': Buffer.byteLength(plain) });
          res.end(plain);
          return;
        }
        res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache' });
        let sent = 0;
        const next = () => {
          if (sent < EVENTS) {
            res.write(chunk(`t${sent++} `));
            later(EVENT_MS, next);
          } else {
            res.end(usage + 'data: [DONE]\n\n');
          }
        };
        next();
      });
    });
  });
  server.keepAliveTimeout = 60_000;
  server.listen(0, '127.0.0.1', () => {
    fs.writeFileSync(portFile + '.tmp', String(server.address().port));
    fs.renameSync(portFile + '.tmp', portFile);
  });
  process.on('SIGTERM', () => process.exit(0));
}

// ---------------------------------------------------------------------------
// Process control and /proc readings.

// Children of this run, logging into its work directory (set by main).
let processes;

function rssKb(pid) {
  const m = fs.readFileSync(`/proc/${pid}/status`, 'utf8').match(/^VmRSS:\s+(\d+)/m);
  return m ? Number(m[1]) : NaN;
}

function openFds(pid) {
  return fs.readdirSync(`/proc/${pid}/fd`).length;
}

// Established TCP connections of the process whose remote port is `port` (the fake
// upstream, which also serves the local model's path).
function connectionsTo(pid, port) {
  const inodes = new Set();
  for (const fd of fs.readdirSync(`/proc/${pid}/fd`)) {
    try {
      const m = fs.readlinkSync(`/proc/${pid}/fd/${fd}`).match(/^socket:\[(\d+)\]$/);
      if (m) inodes.add(m[1]);
    } catch {
      // closed meanwhile
    }
  }
  let n = 0;
  for (const table of ['/proc/net/tcp', '/proc/net/tcp6']) {
    let text = '';
    try {
      text = fs.readFileSync(table, 'utf8');
    } catch {
      continue;
    }
    for (const line of text.split('\n').slice(1)) {
      const f = line.trim().split(/\s+/);
      if (f.length < 10) continue;
      const remotePort = parseInt(f[2].split(':')[1], 16);
      if (f[3] === '01' && remotePort === port && inodes.has(f[9])) ++n;
    }
  }
  return n;
}

async function waitHealth(port, child) {
  for (let i = 0; i < 150; ++i) {
    if (!processes.has(child)) return false;
    const ok = await new Promise((resolve) => {
      const req = http.get({ host: '127.0.0.1', port, path: '/health', timeout: 1000 }, (res) => {
        res.resume();
        resolve(res.statusCode === 200);
      });
      req.on('error', () => resolve(false));
      req.on('timeout', () => req.destroy());
    });
    if (ok) return true;
    await sleep(100);
  }
  return false;
}

// Least-squares slope of y over x.
function slope(points) {
  const n = points.length;
  if (n < 2) return NaN;
  const mx = points.reduce((s, p) => s + p[0], 0) / n;
  const my = points.reduce((s, p) => s + p[1], 0) / n;
  let num = 0;
  let den = 0;
  for (const [x, y] of points) {
    num += (x - mx) * (y - my);
    den += (x - mx) ** 2;
  }
  return den === 0 ? NaN : num / den;
}

// ---------------------------------------------------------------------------
// Clients. Each request is one of: a stream read to its end, a stream left at a
// random moment (before or after the first byte), or a plain bypass request.
// Half the streams name the local model, the others go to the upstream.

const counts = { finished: 0, aborted: 0, plain: 0, failed: 0 };

function requestBody(stream) {
  const model = Math.random() < 0.5 ? LOCAL_MODEL : 'remote-model';
  return JSON.stringify({
    model,
    stream,
    messages: [{ role: 'user', content: `explain the design of module ${Math.floor(Math.random() * 1000)}` }],
  });
}

function pickAction() {
  const r = Math.random();
  if (r < 0.45) return { kind: 'finish' };
  if (r < 0.9) return { kind: 'abort', afterMs: Math.floor(Math.random() * 1200) };
  return { kind: 'plain' };
}

function http1Request(port, agent, action) {
  return new Promise((resolve) => {
    const stream = action.kind !== 'plain';
    const body = requestBody(stream);
    const headers = { 'content-type': 'application/json', 'content-length': Buffer.byteLength(body) };
    if (!stream) headers['x-kestrane-bypass'] = 'true';
    let timer = null;
    const done = (what) => {
      if (timer) clearTimeout(timer);
      timer = null;
      counts[what]++;
      resolve();
    };
    const req = http.request({ host: '127.0.0.1', port, method: 'POST', path: '/v1/chat/completions', agent, headers });
    req.setTimeout(30_000, () => req.destroy(new Error('time-out')));
    req.on('response', (res) => {
      res.on('data', () => {});
      res.on('end', () => done(res.statusCode === 200 ? (stream ? 'finished' : 'plain') : 'failed'));
      res.on('error', () => {});
    });
    req.on('error', () => {
      if (timer !== null || action.kind !== 'abort') done('failed');
    });
    if (action.kind === 'abort') {
      timer = setTimeout(() => {
        timer = null;
        req.destroy();
        done('aborted');
      }, action.afterMs);
    }
    req.end(body);
  });
}

function http2Request(session, action) {
  return new Promise((resolve) => {
    const stream = action.kind !== 'plain';
    const headers = { ':method': 'POST', ':path': '/v1/chat/completions', 'content-type': 'application/json' };
    if (!stream) headers['x-kestrane-bypass'] = 'true';
    let settled = false;
    let timer = null;
    const done = (what) => {
      if (settled) return;
      settled = true;
      if (timer) clearTimeout(timer);
      counts[what]++;
      resolve();
    };
    let req;
    try {
      req = session.request(headers);
    } catch {
      done('failed');
      return;
    }
    let status = 0;
    req.setTimeout(30_000, () => req.close(http2.constants.NGHTTP2_CANCEL));
    req.on('response', (h) => {
      status = h[':status'];
    });
    req.on('data', () => {});
    req.on('end', () => done(status === 200 ? (stream ? 'finished' : 'plain') : 'failed'));
    req.on('error', () => done('failed'));
    req.on('close', () => done('failed'));
    if (action.kind === 'abort') {
      timer = setTimeout(() => {
        done('aborted');
        req.close(http2.constants.NGHTTP2_CANCEL);  // RST_STREAM
      }, action.afterMs);
    }
    req.end(requestBody(stream));
  });
}

async function runClients(port, untilMs, concurrency) {
  const agent = new http.Agent({ keepAlive: true, maxSockets: concurrency });
  let session = null;
  const h2session = () => {
    if (!session || session.closed || session.destroyed) {
      session = http2.connect(`http://127.0.0.1:${port}`);
      session.on('error', () => {});
    }
    return session;
  };
  const worker = async (i) => {
    while (Date.now() < untilMs) {
      const action = pickAction();
      if (i % 4 === 3) {
        await http2Request(h2session(), action);
      } else {
        await http1Request(port, agent, action);
      }
    }
  };
  await Promise.all(Array.from({ length: concurrency }, (_, i) => worker(i)));
  agent.destroy();
  if (session) session.close();
}

// ---------------------------------------------------------------------------

async function main() {
  if (process.argv[2] === '--upstream') {
    runUpstream(process.argv[3]);
    return;
  }
  const [binary, minutesArg] = process.argv.slice(2);
  const minutes = Number(minutesArg ?? 2);
  if (!binary || !(minutes > 0)) {
    console.error('usage: node scripts/soak.mjs KESTRANE_BINARY [MINUTES]');
    process.exit(2);
  }
  const concurrency = Number(process.env.SOAK_CONCURRENCY ?? 24);
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrane-soak-'));
  processes = new Processes(work, { ...process.env, NO_COLOR: '1' });
  const cleanup = () => {
    processes.stopAllNow();
    if (process.env.SOAK_KEEP_WORK !== '1') fs.rmSync(work, { recursive: true, force: true });
  };
  process.on('exit', cleanup);
  for (const sig of ['SIGINT', 'SIGTERM', 'SIGHUP']) {
    process.on(sig, () => {
      console.error(`soak: ${sig}, stopping what it started`);
      process.exit(130);
    });
  }

  const portFile = path.join(work, 'upstream.port');
  const upstream = processes.start('upstream', process.execPath, [new URL(import.meta.url).pathname, '--upstream', portFile]);
  for (let i = 0; i < 100 && !fs.existsSync(portFile); ++i) await sleep(50);
  if (!fs.existsSync(portFile)) throw new Error('fake upstream did not start');
  const upstreamPort = Number(fs.readFileSync(portFile, 'utf8'));

  const port = await freePort();
  const conf = path.join(work, 'kestrane.yaml');
  fs.writeFileSync(conf, [
    'server:',
    `  bind: 127.0.0.1:${port}`,
    `  upstream-url: http://127.0.0.1:${upstreamPort}/v1`,
    'llm:',
    `  endpoint: http://127.0.0.1:${upstreamPort}/llm/v1/chat/completions`,
    `  model: ${LOCAL_MODEL}`,
    'routing:',
    '  fast-local-intents: []',
    'logging:',
    '  level: warn',
    '',
  ].join('\n'));
  const kestrane = processes.start('kestrane', binary, ['-c', conf]);
  if (!(await waitHealth(port, kestrane))) {
    throw new Error(`kestrane did not answer /health; log:\n${fs.readFileSync(path.join(work, 'kestrane.log'), 'utf8').slice(-2000)}`);
  }

  console.log(`soak: ${minutes} min, ${concurrency} clients (a quarter over HTTP/2), kestrane pid ${kestrane.pid}, upstream port ${upstreamPort}`);
  console.log('   time   RSS MB   fds  upstream conns   finished  aborted  plain  failed');
  const t0 = Date.now();
  const samples = [];
  const sample = () => {
    const t = (Date.now() - t0) / 1000;
    const rss = rssKb(kestrane.pid) / 1024;
    samples.push([t / 3600, rss]);
    console.log(
      `${t.toFixed(0).padStart(6)}s ${rss.toFixed(1).padStart(8)} ${String(openFds(kestrane.pid)).padStart(5)} ` +
      `${String(connectionsTo(kestrane.pid, upstreamPort)).padStart(15)} ` +
      `${String(counts.finished).padStart(10)} ${String(counts.aborted).padStart(8)} ` +
      `${String(counts.plain).padStart(6)} ${String(counts.failed).padStart(7)}`,
    );
  };
  sample();
  const ticker = setInterval(() => processes.has(kestrane) && sample(), 10_000);
  await runClients(port, t0 + minutes * 60_000, concurrency);
  clearInterval(ticker);
  if (!processes.has(kestrane)) throw new Error('kestrane exited during the soak');
  sample();
  await sleep(2000);
  console.log(`after the clients left: fds ${openFds(kestrane.pid)}, upstream conns ${connectionsTo(kestrane.pid, upstreamPort)}`);

  // The idle sample before the first request is left out: start-up growth is not a trend.
  const loaded = samples.slice(1);
  const all = slope(loaded);
  const laterHalf = slope(loaded.slice(Math.floor(loaded.length / 2)));
  console.log(`RSS slope (least squares, MB per hour): ${all.toFixed(1)} from 10 s to the end, ${laterHalf.toFixed(1)} over the second half`);
  console.log(`requests: ${counts.finished} streams finished, ${counts.aborted} left by the client, ${counts.plain} plain, ${counts.failed} failed`);
  await processes.stop(kestrane);
  await processes.stop(upstream);
  if (counts.failed > 0) process.exitCode = 1;
}

main().catch((e) => {
  console.error(`soak: ${e.message}`);
  process.exitCode = 1;
});
