// A stand-in for the host harness: serves the panel page from ui/ and answers
// POST /invoke/{command} the way the host's commands do, from a small state
// machine driven by the clock. Durations are short so a whole first run takes
// a few seconds. Every call is recorded for the tests to inspect.

import http from 'node:http';
import fs from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const UI_DIR = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../ui');
const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.png': 'image/png',
};
const PREFIX = 'hf_';

export const HARDWARE_CPU = {
  summary: 'nvidia-smi not found — no NVIDIA CUDA GPU detected.',
  advice: 'No NVIDIA, Intel Arc, or AMD ROCm GPU found. Use Small Music on CPU. Medium needs a supported GPU.',
  nvidiaPresent: false,
  vramTotalMb: 16384,
  mediumEligible: false,
  recommendedModelId: 'small-music',
};

export const URLS = [
  { label: 'This PC', url: 'http://127.0.0.1:8787/' },
  { label: 'LAN', url: 'http://192.0.2.10:8787/' },
];

const base = { setup_active: true, has_token: true, torch_ready: true, model_ready: false };

export const STUDIO_LOAD = [
  {
    ms: 900,
    status: {
      ...base, setup_phase: 'model', setup_label: 'Downloading model', setup_percent: 38,
      setup_speed: '42 MB/s', setup_detail: 'audio model · 1.2 GB of 3.2 GB',
    },
  },
  {
    ms: 900,
    status: {
      ...base, setup_phase: 'model', setup_label: 'Loading model', setup_percent: 86,
      setup_detail: 'Building diffusion transformer', setup_indeterminate: true,
    },
  },
  {
    ms: 900,
    status: {
      ...base, setup_phase: 'model', setup_label: 'Loading model', setup_percent: 94,
      setup_detail: 'Reading audio weights · tensors · 512/1024',
    },
  },
];

export const STUDIO_READY = {
  setup_active: false, has_token: true, torch_ready: true, model_ready: true,
  setup_label: 'Ready', setup_percent: 100, model_id: 'small-music',
};

function json(res, status, value) {
  const body = JSON.stringify(value);
  res.writeHead(status, { 'Content-Type': 'application/json', 'Cache-Control': 'no-store' });
  res.end(body);
}

async function readBody(req) {
  const chunks = [];
  for await (const c of req) chunks.push(c);
  return Buffer.concat(chunks).toString('utf8');
}

class FakeHost {
  constructor(opts) {
    this.opts = {
      startMs: 700, healthyAfterMs: 300, stopMs: 500, configureMs: 1200,
      hardware: HARDWARE_CPU, urls: URLS, studio: STUDIO_LOAD, studioEnd: STUDIO_READY,
      startError: null, ...opts,
    };
    this.saved = {
      welcomeCompleted: false, modelId: null, hfToken: null, locale: null, ...opts.saved,
    };
    this.calls = [];
    this.server = 'off';
    this.stopping = false;
    this.configuring = false;
    this.lastError = null;
    this.statusMessage = null;
    this.pinned = null;
    this.setupFailure = null;
    this.studioFrom = null;
  }

  // A status the studio reports until unpinned, whatever its timeline says.
  pinStudio(status) {
    this.pinned = status;
  }

  // While set, fetch_setup_status is rejected with this text.
  failSetup(text) {
    this.setupFailure = text;
  }

  // The server process dies at once, as after a crash.
  crash() {
    this.server = 'off';
    this.studioFrom = null;
    this.statusMessage = null;
  }

  calledWith(command) {
    return this.calls.filter((c) => c.command === command).map((c) => c.args);
  }

  tick() {
    const now = Date.now();
    if (this.server === 'starting' && now - this.startedAt >= this.opts.startMs) {
      if (this.opts.startError) {
        this.server = 'off';
        this.lastError = this.opts.startError;
        this.statusMessage = null;
      } else {
        this.server = 'running';
        this.healthyAt = now + this.opts.healthyAfterMs;
        this.statusMessage = 'Server process started.';
        // A saved token makes the studio load its model as soon as it is up.
        if (this.saved.hfToken) this.studioFrom = this.healthyAt;
      }
    }
    if (this.stopping && now - this.stopAt >= this.opts.stopMs) {
      this.stopping = false;
      this.server = 'off';
      this.studioFrom = null;
      this.statusMessage = 'Server stopped.';
    }
    if (this.configuring && now - this.configAt >= this.opts.configureMs) {
      this.configuring = false;
      this.statusMessage = 'Settings saved — downloading model weights (this can take a while)…';
      this.studioFrom = now;
    }
  }

  healthy() {
    return this.server === 'running' && Date.now() >= this.healthyAt;
  }

  studioStatus() {
    if (this.pinned) return this.pinned;
    if (this.studioFrom === null) {
      return {
        setup_active: false, has_token: false, torch_ready: true, model_ready: false,
        setup_phase: 'token', setup_label: 'Waiting for a Hugging Face token',
      };
    }
    let elapsed = Date.now() - this.studioFrom;
    for (const phase of this.opts.studio) {
      if (elapsed < phase.ms) return phase.status;
      elapsed -= phase.ms;
    }
    return this.opts.studioEnd;
  }

  panelState() {
    return {
      running: this.server !== 'off',
      healthy: this.healthy(),
      starting: this.server === 'starting',
      stopping: this.stopping,
      configuring: this.configuring,
      welcomeCompleted: this.saved.welcomeCompleted,
      modelId: this.saved.modelId,
      lastError: this.lastError,
      statusMessage: this.statusMessage,
    };
  }

  // Returns [status, value]; a status other than 200 carries an error text.
  command(name, args) {
    this.tick();
    const need = (key) => {
      if (typeof args?.[key] !== 'string') throw new Error(`invalid args \`${key}\` for command \`${name}\``);
      return args[key];
    };
    switch (name) {
      case 'get_panel_state':
        return [200, this.panelState()];
      case 'get_saved_setup': {
        const s = this.saved;
        const token = typeof s.hfToken === 'string' && s.hfToken.startsWith(PREFIX) ? s.hfToken : null;
        return [200, { welcomeCompleted: s.welcomeCompleted, modelId: s.modelId, hasToken: token !== null, hfToken: token, locale: s.locale }];
      }
      case 'probe_hardware':
        return [200, this.opts.hardware];
      case 'fetch_setup_status':
        if (this.setupFailure) return [400, this.setupFailure];
        if (!this.healthy()) return [400, 'GET /api/setup: Connection refused (os error 111)'];
        return [200, this.studioStatus()];
      case 'start_server':
        if (this.healthy()) {
          this.statusMessage = 'Server ready.';
        } else if (this.server === 'off') {
          this.server = 'starting';
          this.startedAt = Date.now();
          this.lastError = null;
          this.statusMessage = 'Starting local server (unpack may take a few minutes)…';
        }
        return [200, null];
      case 'stop_server':
        if (!this.stopping) {
          this.stopping = true;
          this.stopAt = Date.now();
          this.lastError = null;
          this.statusMessage = 'Stopping studio server…';
        }
        return [200, null];
      case 'save_locale': {
        const v = need('locale');
        this.saved.locale = v.toLowerCase() === 'ja' && v.length === 2 ? 'ja' : 'en';
        return [200, null];
      }
      case 'configure_first_run': {
        const model = need('modelId');
        const token = need('hfToken');
        if (!token.startsWith(PREFIX)) return [400, `Token must start with ${PREFIX}`];
        if (model !== 'small-music' && model !== 'medium') return [400, `Unknown model_id: ${model}`];
        this.saved.modelId = model;
        this.saved.hfToken = token;
        if (!this.configuring) {
          this.configuring = true;
          this.configAt = Date.now();
          this.statusMessage = 'Saved settings — waiting for local API before model download…';
        }
        return [200, null];
      }
      case 'complete_welcome':
        this.saved.welcomeCompleted = true;
        this.saved.modelId = need('modelId');
        return [200, null];
      case 'list_access_urls':
        return [200, this.opts.urls];
      case 'open_in_browser': {
        const url = need('url');
        if (!/^((mailto:\w+)|(tel:\w+)|(https?:\/\/\w+)).+/.test(url)) {
          return [400, `open browser: not allowed to open url ${url}`];
        }
        return [200, null];
      }
      default:
        return [404, `unknown command: ${name}`];
    }
  }

  async handle(req, res) {
    const url = new URL(req.url, 'http://127.0.0.1');
    if (req.method === 'POST' && url.pathname.startsWith('/invoke/')) {
      const name = decodeURIComponent(url.pathname.slice('/invoke/'.length));
      let args;
      try {
        const text = await readBody(req);
        args = text ? JSON.parse(text) : {};
      } catch {
        return json(res, 400, { error: 'invalid JSON body' });
      }
      this.calls.push({ command: name, args, at: Date.now() });
      try {
        const [status, value] = this.command(name, args);
        return status === 200 ? json(res, 200, value) : json(res, status, { error: value });
      } catch (err) {
        return json(res, 400, { error: err.message });
      }
    }
    if (req.method !== 'GET') return json(res, 405, { error: 'method not allowed' });
    const rel = url.pathname === '/' ? 'index.html' : decodeURIComponent(url.pathname.slice(1));
    const file = path.resolve(UI_DIR, rel);
    if (!file.startsWith(UI_DIR + path.sep)) return json(res, 404, { error: 'not found' });
    try {
      const body = await fs.readFile(file);
      res.writeHead(200, { 'Content-Type': TYPES[path.extname(file)] ?? 'application/octet-stream' });
      res.end(body);
    } catch {
      json(res, 404, { error: 'not found' });
    }
  }
}

export async function startFakeHost(opts = {}) {
  const host = new FakeHost(opts);
  const server = http.createServer((req, res) => {
    host.handle(req, res).catch(() => res.destroy());
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  host.url = `http://127.0.0.1:${server.address().port}/`;
  host.close = () =>
    new Promise((resolve) => {
      server.closeAllConnections();
      server.close(resolve);
    });
  return host;
}
