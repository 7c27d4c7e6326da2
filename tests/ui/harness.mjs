// orvik-vask-harness for the browser tests: the real host core with the
// headless shell, started in a user data folder of its own, with the demo
// studio (runtime.zip beside the program) and a short simulated setup. A run
// ends the way a user's quit does, and then nothing of it may be left: no
// process that carries its user data folder, nothing listening on 8787.

import { spawn } from 'node:child_process';
import fs from 'node:fs/promises';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

export const HARNESS = process.env.OV_HARNESS;
export const STUDIO_PORT = 8787;
// Long enough that every phase of the studio's walk is seen by a poll of the
// page, short enough that a whole first run takes seconds.
export const SETUP_SECONDS = '5';

const START_TIMEOUT_MS = 15000;
const EXIT_TIMEOUT_MS = 20000;
// SIGKILL and the reaping of the killed processes are not instant.
const LEFTOVER_GRACE_MS = 3000;

export async function waitFor(check, what, timeoutMs = 30000, stepMs = 100) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out after ${timeoutMs} ms waiting for ${what}`);
    await new Promise((r) => setTimeout(r, stepMs));
  }
}

export function portOpen(port = STUDIO_PORT) {
  return new Promise((resolve) => {
    const socket = net.connect({ host: '127.0.0.1', port });
    const done = (open) => {
      socket.destroy();
      resolve(open);
    };
    socket.setTimeout(300, () => done(false));
    socket.once('connect', () => done(true));
    socket.once('error', () => done(false));
  });
}

// Live processes whose environment names this user data folder.
export async function processesOf(userData, but = []) {
  const needle = `ORVIK_VASK_USER_DATA=${userData}`;
  const found = [];
  for (const name of await fs.readdir('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    const pid = Number(name);
    if (pid === process.pid || but.includes(pid)) continue;
    try {
      const environ = (await fs.readFile(`/proc/${pid}/environ`)).toString('utf8').split('\0');
      if (!environ.includes(needle)) continue;
      const stat = await fs.readFile(`/proc/${pid}/stat`, 'utf8');
      if (stat.slice(stat.lastIndexOf(')') + 2).split(' ')[0] !== 'Z') found.push(pid);
    } catch {
      // gone meanwhile, or not ours to read
    }
  }
  return found;
}

export class HarnessRun {
  constructor(proc, url, userData) {
    this.proc = proc;
    this.url = url;
    this.userData = userData;
    this.stderr = '';
    this.exited = new Promise((resolve) => proc.once('exit', (code, signal) => resolve({ code, signal })));
    proc.stderr.on('data', (d) => {
      this.stderr += d;
    });
  }

  // A command straight to the host, beside the page (as a second client would).
  async invoke(command, args = {}) {
    const res = await fetch(new URL(`invoke/${command}`, this.url), {
      method: 'POST',
      body: JSON.stringify(args),
    });
    const body = await res.json();
    if (!res.ok) throw new Error(`${command}: ${res.status} ${body?.error}`);
    return body;
  }

  async file(name) {
    return fs.readFile(path.join(this.userData, name), 'utf8');
  }

  async log() {
    return this.file(path.join('logs', 'backend.log')).catch(() => '');
  }

  // Ends the run through POST /exit and checks that it left nothing behind.
  async stop() {
    if (this.proc.exitCode === null && this.proc.signalCode === null) {
      await fetch(new URL('exit', this.url), { method: 'POST' }).catch(() => {});
    }
    const timer = setTimeout(() => this.proc.kill('SIGKILL'), EXIT_TIMEOUT_MS);
    const { code, signal } = await this.exited;
    clearTimeout(timer);
    if (code !== 0) throw new Error(`harness ended with ${code ?? signal}: ${this.stderr}`);
    const clean = async () => (await processesOf(this.userData)).length === 0 && !(await portOpen());
    try {
      await waitFor(clean, 'the run to leave nothing behind', LEFTOVER_GRACE_MS);
    } catch {
      const pids = await processesOf(this.userData);
      throw new Error(`left behind: processes [${pids}], port 8787 open: ${await portOpen()}`);
    }
  }

  async remove() {
    await fs.rm(this.userData, { recursive: true, force: true });
  }
}

// Starts a harness; `userData` continues an earlier run's folder.
export async function startHarness({ userData, env = {} } = {}) {
  if (!HARNESS) throw new Error('OV_HARNESS must name the orvik-vask-harness program');
  await waitFor(async () => !(await portOpen()), 'port 8787 to be free before the run', 15000);
  const dir = userData ?? (await fs.mkdtemp(path.join(os.tmpdir(), 'ov-ui-')));
  const fullEnv = { ...process.env, ORVIK_VASK_USER_DATA: dir, ORVIK_VASK_DEMO_SETUP_SECONDS: SETUP_SECONDS };
  for (const key of ['ORVIK_VASK_RUNTIME', 'ORVIK_VASK_HOME', 'ORVIK_VASK_EXTERNAL', 'ORVIK_VASK_DEMO_LOAD_FAILURE']) {
    delete fullEnv[key];
  }
  Object.assign(fullEnv, env);
  // runtime.zip sits beside the program in the build tree.
  const proc = spawn(HARNESS, ['--port', '0'], {
    cwd: path.dirname(HARNESS),
    env: fullEnv,
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const firstLine = new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error('the harness printed no address')), START_TIMEOUT_MS);
    proc.stdout.on('data', (d) => {
      out += d;
      const nl = out.indexOf('\n');
      if (nl >= 0) {
        clearTimeout(timer);
        resolve(out.slice(0, nl).trim());
      }
    });
    proc.once('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`the harness ended at start with ${code}`));
    });
  });
  const run = new HarnessRun(proc, null, dir);
  let url;
  try {
    url = await firstLine;
  } catch (err) {
    proc.kill('SIGKILL');
    throw new Error(`${err.message}: ${run.stderr}`);
  }
  if (!url.startsWith('http://127.0.0.1:')) {
    proc.kill('SIGKILL');
    throw new Error(`the harness did not start: ${url} ${run.stderr}`);
  }
  run.url = url;
  return run;
}
