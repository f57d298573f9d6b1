// A recording relay between a client under test and kestrane: every request
// is recorded with its body bytes as the client sent them, passed on to the
// proxy, and its answer relayed back unchanged (streamed as it arrives) while
// its status, headers and first bytes are recorded too. With it: the
// comparison of what the client sent with what a fake remote received (and of
// the answers both ways), and the recording of a fake's answer. Shared by the
// npm suites; copied next to each suite's scripts.
import http from 'node:http';

const KEPT_REPLY_BYTES = 64 * 1024;

// target: the proxy's base URL (http://127.0.0.1:port).
export function startRecorder(target) {
  const { hostname, port } = new URL(target);
  const recorder = { exchanges: [] };
  recorder.server = http.createServer((req, res) => {
    const parts = [];
    req.on('data', (c) => parts.push(c));
    req.on('end', () => {
      const raw = Buffer.concat(parts);
      const exchange = { method: req.method, url: req.url, headers: req.headers, raw, status: null, replyHeaders: null, reply: Buffer.alloc(0), at: Date.now() };
      recorder.exchanges.push(exchange);
      const headers = { ...req.headers, host: `${hostname}:${port}`, 'content-length': String(raw.length) };
      delete headers['transfer-encoding'];
      const out = http.request({ host: hostname, port, method: req.method, path: req.url, headers }, (up) => {
        exchange.status = up.statusCode;
        exchange.replyHeaders = up.headers;
        res.writeHead(up.statusCode, up.headers);
        up.on('data', (c) => {
          if (exchange.reply.length < KEPT_REPLY_BYTES) exchange.reply = Buffer.concat([exchange.reply, c]).subarray(0, KEPT_REPLY_BYTES);
          res.write(c);
        });
        up.on('end', () => res.end());
        // An answer the proxy broke off is broken off for the client too.
        up.on('close', () => {
          if (!up.complete) {
            exchange.broken = true;
            res.destroy();
          }
        });
      });
      // A client that goes away takes its request to the proxy with it.
      res.on('close', () => {
        if (!res.writableFinished) out.destroy();
      });
      out.on('error', (e) => {
        exchange.status = exchange.status ?? 0;
        exchange.error = e.message;
        if (!res.headersSent) res.writeHead(502, { 'content-type': 'text/plain' });
        res.end(`recorder: ${e.message}`);
      });
      out.end(raw);
    });
  });
  return new Promise((resolve, reject) => {
    recorder.server.once('error', reject);
    recorder.server.listen(0, '127.0.0.1', () => {
      recorder.base = `http://127.0.0.1:${recorder.server.address().port}`;
      recorder.close = () => new Promise((r) => { recorder.server.closeAllConnections?.(); recorder.server.close(() => r()); });
      resolve(recorder);
    });
  });
}

// One line per exchange, for failure messages.
export function describeExchanges(exchanges) {
  return exchanges.map((e, i) => {
    const reply = e.status >= 400 ? ` ${e.reply.toString('utf8').slice(0, 400)}` : '';
    return `#${i} ${e.method} ${e.url} (${e.raw.length} bytes) -> ${e.status}${e.broken ? ' (broken off)' : ''}${e.error ? ` ${e.error}` : ''}${reply}`;
  }).join('\n');
}

// The exchanges the proxy answered with an error status (or not at all).
export function refusals(exchanges) {
  return exchanges.filter((e) => !(e.status >= 200 && e.status < 400));
}

// Pairs every body the client sent with a byte-equal body the remote received
// (requests may run in parallel, so order is not relied on). Returns the
// problems found: a sent body no received one equals (with the first
// differing byte against the received body sharing its longest prefix), and
// received bodies that nobody sent.
export function unequalBodies(sent, received) {
  const left = [...received];
  const problems = [];
  sent.forEach((body, i) => {
    const at = left.findIndex((r) => r.equals(body));
    if (at >= 0) {
      left.splice(at, 1);
      return;
    }
    let best = null;
    for (const r of left) {
      let k = 0;
      while (k < body.length && k < r.length && body[k] === r[k]) k++;
      if (!best || k > best.k) best = { k, r };
    }
    if (!best) {
      problems.push(`sent body #${i} (${body.length} bytes) never reached the remote`);
      return;
    }
    const around = (b) => JSON.stringify(b.subarray(Math.max(0, best.k - 60), best.k + 60).toString('utf8'));
    problems.push(`sent body #${i} (${body.length} bytes) differs from the closest received one (${best.r.length} bytes) at byte ${best.k}:\n  sent     ${around(body)}\n  received ${around(best.r)}`);
  });
  for (const r of left) problems.push(`the remote received a body (${r.length} bytes) the client never sent: ${JSON.stringify(r.subarray(0, 200).toString('utf8'))}`);
  return problems;
}

// For each exchange whose body reached the remote (`received`: { bytes, reply }
// records of the fake, reply being the bytes it wrote, when it finished its
// answer), the answer relayed back to the client equals what the remote wrote.
// Returns the problems found.
export function unequalReplies(exchanges, received) {
  const problems = [];
  for (const [i, e] of exchanges.entries()) {
    const r = received.find((q) => q.bytes?.equals(e.raw) && q.reply);
    if (!r) continue;
    const want = r.reply.subarray(0, KEPT_REPLY_BYTES);
    if (e.reply.equals(want)) continue;
    let k = 0;
    while (k < want.length && k < e.reply.length && want[k] === e.reply[k]) k++;
    const around = (b) => JSON.stringify(b.subarray(Math.max(0, k - 60), k + 60).toString('utf8'));
    problems.push(`answer to #${i} ${e.url} differs from the remote's at byte ${k}:\n  remote wrote ${around(want)}\n  client got   ${around(e.reply)}`);
  }
  return problems;
}

// Keeps the bytes of a fake's answer in entry.reply once it has ended (a fake
// that breaks its answer off leaves no reply).
export function recordReply(res, entry) {
  const parts = [];
  const write = res.write.bind(res);
  const end = res.end.bind(res);
  res.write = (chunk, ...rest) => {
    parts.push(Buffer.from(chunk));
    return write(chunk, ...rest);
  };
  res.end = (chunk, ...rest) => {
    if (chunk && typeof chunk !== 'function') parts.push(Buffer.from(chunk));
    entry.reply = Buffer.concat(parts);
    return end(chunk, ...rest);
  };
}
