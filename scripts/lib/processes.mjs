// Child processes of a driver script (the load benchmark, the soak): each one
// started here is remembered by pid with its output in a log file, and only
// those are ever stopped.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';

export class Processes {
  // logDir: where <name>.log files go; env: the environment every child gets.
  constructor(logDir, env = process.env) {
    this.logDir = logDir;
    this.env = env;
    this.running = new Map(); // pid -> { name, child }
  }

  has(child) {
    return this.running.has(child.pid);
  }

  // Starts a child; child.exited resolves with { code, signal }.
  start(name, cmd, args, { pipeStdout = false, env } = {}) {
    const log = fs.openSync(path.join(this.logDir, `${name}.log`), 'a');
    const child = spawn(cmd, args, {
      stdio: ['ignore', pipeStdout ? 'pipe' : log, log],
      env: { ...this.env, ...env },
    });
    fs.closeSync(log);
    if (!child.pid) throw new Error(`could not start ${name} (${cmd})`);
    this.track(name, child);
    child.exited = new Promise((resolve) => {
      child.on('exit', (code, signal) => {
        this.running.delete(child.pid);
        resolve({ code, signal });
      });
    });
    return child;
  }

  track(name, child) {
    this.running.set(child.pid, { name, child });
  }

  untrack(child) {
    this.running.delete(child.pid);
  }

  // SIGTERM, then SIGKILL after the grace time.
  async stop(child, graceMs = 5000) {
    if (!this.has(child)) return;
    child.kill('SIGTERM');
    const timer = setTimeout(() => this.has(child) && child.kill('SIGKILL'), graceMs);
    await child.exited;
    clearTimeout(timer);
  }

  // For exit handlers: SIGTERM to every child still running, without waiting.
  stopAllNow() {
    for (const [pid] of this.running) {
      try {
        process.kill(pid, 'SIGTERM');
      } catch {
        // already gone
      }
    }
  }
}

// A port free on 127.0.0.1 at the time of asking.
export async function freePort() {
  const s = net.createServer();
  await new Promise((resolve, reject) => {
    s.once('error', reject);
    s.listen(0, '127.0.0.1', resolve);
  });
  const { port } = s.address();
  await new Promise((r) => s.close(r));
  return port;
}
