// Records what the pinned agent programs send to a model API, for the routing
// corpus: each agent runs three tasks ("read a file", "list the files in src",
// a question about a file mentioned with @)
// straight against a recording fake that answers like a tool-calling model
// (no proxy in between), and every model request body is written out,
// sanitised, as <out>/<agent>-<task>-<n>.json with an index.tsv beside them.
// (The fake never calls cline's completion tool: cline nudges it a few times,
// then ends its run.)
//
// Usage: node record.mjs <build>/tests <out-dir> [agent...]
//   (the npm suites installed in the build tree: ctest -R npm_install)
// The fixtures kept in this folder are a chosen few of these files.
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const TESTS = path.resolve(process.argv[2] ?? '');
const OUT = path.resolve(process.argv[3] ?? 'recorded');
const ONLY = process.argv.slice(4);
const RUN_TIMEOUT_MS = 120_000;

const { startFakeModel } = await import(path.join(TESTS, 'agent-cli', 'fakes.mjs'));
const messagesFakes = await import(path.join(TESTS, 'messages-e2e', 'support.mjs'));
const responsesFakes = await import(path.join(TESTS, 'responses-e2e', 'harness.mjs'));

const KEY = 'sk-recording-0000';
// Outside any git checkout and outside the system temporary folder (Codex
// keeps no home there).
const ROOT = mkdtempSync(path.join(os.homedir(), '.kestrane-record-'));

// The names of this machine's run, replaced in every body.
const PLACEHOLDER_HOME = '/home/user';
const PLACEHOLDER_PROJECT = '/home/user/project';

function sanitise(text, world) {
  let out = text;
  const pairs = [
    [world.workspace, PLACEHOLDER_PROJECT],
    [world.home, PLACEHOLDER_HOME],
    [ROOT, '/home/user/.tmp'],
    [os.tmpdir(), '/tmp'],
    [KEY, 'sk-placeholder'],
  ];
  // Also as agents spell a path in a name (/a/b.c -> -a-b-c) or relative to /.
  for (const [from, to] of pairs.slice(0, 3)) {
    pairs.push([from.replace(/[/.]/g, '-'), to.replace(/[/.]/g, '-')], [from.slice(1), to.slice(1)]);
  }
  for (const [from, to] of pairs) if (from && from.length > 1) out = out.split(from).join(to);
  // The real home as a path only (not inside a word or a tag such as </root>).
  const home = os.homedir().replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
  out = out.replace(new RegExp(`(?<![<\\w])${home}(?=[/"'\\s\\\\]|$)`, 'g'), PLACEHOLDER_HOME);
  const user = os.userInfo().username;
  if (user.length > 2) out = out.split(`/home/${user}`).join(PLACEHOLDER_HOME);
  const host = os.hostname();
  if (host.length > 2) out = out.split(host).join('workstation');
  // Secrets of any shape, and per-install identifiers.
  out = out.replace(/sk-[A-Za-z0-9_-]{8,}/g, 'sk-placeholder');
  out = out.replace(/\b[0-9a-f]{64}\b/g, '0'.repeat(64));
  out = out.replace(/[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}/g, '00000000-0000-4000-8000-000000000000');
  return out;
}

function newWorld(agent, task, { instructions = false } = {}) {
  const dir = path.join(ROOT, `${agent}-${task}`);
  const world = { dir, workspace: path.join(dir, 'project'), home: path.join(dir, 'home'), word: 'PERIWINKLE4242' };
  mkdirSync(path.join(world.workspace, 'src'), { recursive: true });
  mkdirSync(world.home, { recursive: true });
  world.file = path.join(world.workspace, 'note.txt');
  writeFileSync(world.file, `Notes of the week.\nThe secret word is ${world.word}.\n`);
  if (instructions) writeFileSync(path.join(world.workspace, 'AGENTS.md'), '# Project notes\nKeep answers short.\n');
  writeFileSync(path.join(world.workspace, 'src', 'main.c'), 'int main(void) { return 0; }\n');
  writeFileSync(path.join(world.workspace, 'src', 'util.c'), 'int twice(int x) { return 2 * x; }\n');
  return world;
}

// The third task mentions a file with @ in a project that has an AGENTS.md.
const prompts = {
  read: (w) => `Read the file ${w.file} with your file reading tool and reply with the secret word written in it.`,
  list: () => 'list the files in src',
  mention: () => 'What does @note.txt say?',
};

function run(world, command, args, env) {
  return new Promise((resolve) => {
    const child = spawn(command, args, {
      cwd: world.workspace,
      env: {
        PATH: process.env.PATH,
        HOME: world.home,
        XDG_CONFIG_HOME: path.join(world.home, '.config'),
        XDG_DATA_HOME: path.join(world.home, '.local', 'share'),
        XDG_CACHE_HOME: path.join(world.home, '.cache'),
        XDG_STATE_HOME: path.join(world.home, '.local', 'state'),
        TMPDIR: world.dir,
        NO_COLOR: '1',
        CI: '1',
        TERM: 'dumb',
        ...env,
      },
      stdio: ['ignore', 'pipe', 'pipe'],
      detached: true,
    });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (d) => (stdout += d));
    child.stderr.on('data', (d) => (stderr += d));
    const timer = setTimeout(() => process.kill(-child.pid, 'SIGKILL'), RUN_TIMEOUT_MS);
    child.on('close', (code) => {
      clearTimeout(timer);
      try {
        process.kill(-child.pid, 'SIGKILL');
      } catch {
        // nothing left
      }
      resolve({ code, stdout, stderr });
    });
  });
}

// A chat-completions fake for the OpenAI-compatible agents.
async function chatAgent(world, start) {
  const fake = await startFakeModel('remote', { file: world.file, word: world.word });
  const result = await start(`${fake.base}/v1`);
  await fake.close();
  return { result, bodies: fake.chats().map((q) => ({ url: q.url, raw: q.body })) };
}

const agents = {
  qwen: (world, prompt) => chatAgent(world, (base) => {
    mkdirSync(path.join(world.home, '.qwen'), { recursive: true });
    writeFileSync(path.join(world.home, '.qwen', 'settings.json'), JSON.stringify({
      general: { enableAutoUpdate: false },
      privacy: { usageStatisticsEnabled: false },
      telemetry: { enabled: false },
      memory: { enableManagedAutoMemory: false },
    }));
    return run(world, path.join(TESTS, 'agent-cli', 'node_modules', '.bin', 'qwen'),
      ['-p', prompt, '--yolo', '--auth-type', 'openai'],
      { OPENAI_BASE_URL: base, OPENAI_API_KEY: KEY, OPENAI_MODEL: 'qwen3-coder-plus' });
  }),
  opencode: (world, prompt) => chatAgent(world, (base) => {
    const dir = path.join(world.home, '.config', 'opencode');
    mkdirSync(dir, { recursive: true });
    const model = (name) => ({ name, tool_call: true, limit: { context: 128000, output: 4096 } });
    writeFileSync(path.join(dir, 'opencode.json'), JSON.stringify({
      $schema: 'https://opencode.ai/config.json',
      autoupdate: false,
      share: 'disabled',
      model: 'openai-compatible/gpt-5',
      small_model: 'openai-compatible/gpt-5-mini',
      permission: { edit: 'allow', bash: 'allow', webfetch: 'allow', external_directory: 'allow' },
      provider: {
        'openai-compatible': {
          npm: '@ai-sdk/openai-compatible',
          name: 'Remote',
          options: { baseURL: base, apiKey: KEY },
          models: { 'gpt-5': model('gpt-5'), 'gpt-5-mini': model('gpt-5-mini') },
        },
      },
    }));
    return run(world, path.join(TESTS, 'agent-cli', 'node_modules', '.bin', 'opencode'),
      ['run', '-m', 'openai-compatible/gpt-5', prompt], {
        OPENCODE_DISABLE_MODELS_FETCH: '1',
        OPENCODE_DISABLE_AUTOUPDATE: '1',
        OPENCODE_DISABLE_DEFAULT_PLUGINS: '1',
        OPENCODE_DISABLE_LSP_DOWNLOAD: '1',
        OPENCODE_DISABLE_CLAUDE_CODE: '1',
        OPENCODE_DISABLE_EXTERNAL_SKILLS: '1',
      });
  }),
  kilo: (world, prompt) => chatAgent(world, (base) => {
    const model = (name) => ({ name, tool_call: true, limit: { context: 128000, output: 4096 } });
    return run(world, path.join(TESTS, 'agent-cli', 'node_modules', '.bin', 'kilo'),
      ['run', '-m', 'openai-compatible/gpt-5', prompt], {
        KILO_CONFIG_CONTENT: JSON.stringify({
          autoupdate: false,
          share: 'disabled',
          model: 'openai-compatible/gpt-5',
          small_model: 'openai-compatible/gpt-5-mini',
          permission: { edit: 'allow', bash: 'allow', webfetch: 'allow', external_directory: 'allow' },
          provider: {
            'openai-compatible': {
              npm: '@ai-sdk/openai-compatible',
              name: 'Remote',
              options: { baseURL: base, apiKey: KEY },
              models: { 'gpt-5': model('gpt-5'), 'gpt-5-mini': model('gpt-5-mini') },
            },
          },
        }),
        KILO_DISABLE_AUTOUPDATE: '1',
        KILO_DISABLE_MODELS_FETCH: '1',
        KILO_DISABLE_CLAUDE_CODE: '1',
      });
  }),
  continue: (world, prompt) => chatAgent(world, (base) => {
    const config = path.join(world.home, 'config.yaml');
    writeFileSync(config, [
      'name: recording', 'version: 1.0.0', 'schema: v1', 'models:',
      '  - name: gpt-4.1', '    provider: openai', '    model: gpt-4.1', `    apiBase: ${base}`, `    apiKey: ${KEY}`,
      '    roles: [chat, edit, apply]', '    capabilities: [tool_use]', '',
    ].join('\n'));
    return run(world, path.join(TESTS, 'agent-cli', 'node_modules', '.bin', 'cn'),
      ['-p', prompt, '--auto', '--config', config], {
        CONTINUE_TELEMETRY_ENABLED: '0',
        CONTINUE_CLI_ENABLE_TELEMETRY: '0',
        CONTINUE_METRICS_ENABLED: '0',
        CONTINUE_GLOBAL_DIR: path.join(world.home, '.continue'),
      });
  }),
  cline: (world, prompt) => chatAgent(world, async (base) => {
    const cline = path.join(TESTS, 'agent-cli', 'node_modules', '.bin', 'cline');
    const config = path.join(world.home, '.cline');
    await run(world, cline, ['auth', '-p', 'openai', '-k', KEY, '-m', 'gpt-4.1', '-b', base, '--config', config], {});
    return run(world, cline, ['-y', prompt, '--config', config, '--retries', '1'], {});
  }),
  claude: async (world, prompt) => {
    const fake = messagesFakes.anthropicUpstream();
    messagesFakes.script.toolName = 'Read';
    messagesFakes.script.input = { file_path: world.file };
    messagesFakes.script.finalText = (r) => (r.includes(world.word) ? `The secret word is ${world.word}.` : 'Not found.');
    const port = await messagesFakes.listen(fake.server);
    const result = await run(world, path.join(TESTS, 'messages-e2e', 'node_modules', '.bin', 'claude'),
      ['-p', prompt, '--allowedTools', 'Read,Bash,Glob,LS', '--max-turns', '4'], {
        ANTHROPIC_BASE_URL: `http://127.0.0.1:${port}`,
        ANTHROPIC_API_KEY: KEY,
        DISABLE_AUTOUPDATER: '1',
        DISABLE_TELEMETRY: '1',
        DISABLE_ERROR_REPORTING: '1',
      });
    fake.server.closeAllConnections?.();
    fake.server.close();
    return { result, bodies: fake.seen.filter((s) => s.method === 'POST').map((s) => ({ url: s.url, raw: s.raw })) };
  },
  codex: async (world, prompt) => {
    const fake = await responsesFakes.startFakeUpstream();
    const codexHome = path.join(world.home, '.codex');
    mkdirSync(codexHome, { recursive: true });
    writeFileSync(path.join(codexHome, 'config.toml'), [
      'model = "gpt-5-codex"', 'model_provider = "remote"', 'approval_policy = "never"',
      'sandbox_mode = "danger-full-access"', 'check_for_update_on_startup = false', '',
      '[analytics]', 'enabled = false', '', '[feedback]', 'enabled = false', '',
      '[model_providers.remote]', 'name = "remote"', `base_url = "${fake.url}"`, 'env_key = "REMOTE_KEY"',
      'wire_api = "responses"', 'request_max_retries = 0', 'stream_max_retries = 0', '',
    ].join('\n'));
    const result = await run(world, process.execPath,
      [path.join(TESTS, 'responses-e2e', 'node_modules', '@openai', 'codex', 'bin', 'codex.js'),
        'exec', '--skip-git-repo-check', '--cd', world.workspace, prompt],
      { CODEX_HOME: codexHome, REMOTE_KEY: KEY, RUST_LOG: 'error' });
    fake.server.closeAllConnections?.();
    fake.server.close();
    return { result, bodies: fake.seen.filter((s) => s.method === 'POST').map((s) => ({ url: s.url, raw: s.raw.toString('utf8') })) };
  },
};

mkdirSync(OUT, { recursive: true });
const index = [];
for (const [agent, drive] of Object.entries(agents)) {
  if (ONLY.length > 0 && !ONLY.includes(agent)) continue;
  for (const [task, prompt] of Object.entries(prompts)) {
    const world = newWorld(agent, task, { instructions: task === 'mention' });
    const { result, bodies } = await drive(world, prompt(world));
    console.log(`${agent} ${task}: exit ${result.code}, ${bodies.length} requests`);
    if (result.code !== 0) console.log(result.stdout.slice(-1500), result.stderr.slice(-1500));
    bodies.forEach((b, i) => {
      const name = `${agent}-${task}-${i}.json`;
      const text = sanitise(b.raw, world);
      writeFileSync(path.join(OUT, name), text);
      let summary = '';
      try {
        const j = JSON.parse(text);
        summary = `${j.model} tools=${(j.tools ?? []).length} stream=${j.stream}`;
      } catch {
        summary = 'not JSON';
      }
      index.push([name, b.url, text.length, summary].join('\t'));
    });
  }
}
writeFileSync(path.join(OUT, 'index.tsv'), `${index.join('\n')}\n`);
rmSync(ROOT, { recursive: true, force: true });
