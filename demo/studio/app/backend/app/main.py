"""Orvik Vask demo studio: a stand-in for the real studio server.

It answers the requests the host and its panel make, persists the choices in
the shared settings.json, and walks through a simulated first-run setup. It
makes no network connection besides its own listening socket.

Environment:
  HOST, PORT                     address to listen on (default 127.0.0.1:8787)
  ORVIK_VASK_USER_DATA           folder holding settings.json (unset: settings are
                                 kept in memory only)
  ORVIK_VASK_DEMO_SETUP_SECONDS  length of the simulated setup (default 40)
  ORVIK_VASK_DEMO_EXIT_AFTER     seconds after which the server exits with code 75,
                                 asking the host for a restart (unset: never)
  ORVIK_VASK_DEMO_LOAD_FAILURE   a reason text: the simulated model load fails half-way
                                 through the weights, reporting setup_label "Model load
                                 failed" and this text as setup_detail (unset or empty:
                                 the load succeeds)

Requests:
  GET  /                  small status page
  GET  /api/health        {"status": "ok", "model_ready": bool}
  GET  /api/setup         setup status (setup_* fields)
  POST /api/setup/model   {"model_id": "small-music" | "medium"}
  POST /api/setup/token   {"hf_token": "hf_…"}
  GET  /api/settings      {"locale": …}
  PUT  /api/settings      {"locale": "en" | "ja"}; also sent by the host panel from
                          its own origin, so that request is allowed across origins
                          for the panel (OPTIONS preflight, Access-Control-* headers)
  POST /api/demo/restart  answers 202, then exits with code 75
"""

import json
import os
import sys
import threading
import time
from http import HTTPStatus
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from . import page, settings_file
from .setup_walk import MODELS, SetupWalk

RESTART_EXIT_CODE = 75
TOKEN_PREFIX = "hf_"
LOCALES = ("en", "ja")
MAX_BODY = 64 * 1024
# The host panel's origins: its desktop shell's page scheme, and the test
# harness, which serves the panel over loopback on a port of its own.
PANEL_ORIGINS = ("orvik://panel",)
LOOPBACK_ORIGIN_PREFIX = "http://127.0.0.1:"
CORS_PATHS = ("/api/settings",)


def say(line):
    """One line on standard output, which the host copies into its log."""
    print(line, flush=True)


class BadRequest(Exception):
    def __init__(self, status, reason):
        super().__init__(reason)
        self.status = status
        self.reason = reason


class Studio:
    def __init__(self, user_data, setup_seconds, clock=time.monotonic, load_failure=None):
        self.clock = clock
        self.settings_path = os.path.join(user_data, "settings.json") if user_data else None
        self.memory = {}
        self.lock = threading.Lock()
        self.save_lock = threading.Lock()  # one read-modify-write of the file at a time
        saved = self.settings()
        token = saved.get("hf_token")
        model = saved.get("model_id")
        self.saved_model = model if isinstance(model, str) else None
        self.walk = SetupWalk(setup_seconds, clock(), self.saved_model,
                              isinstance(token, str) and token.startswith(TOKEN_PREFIX),
                              load_failure)
        self.last_phase = None

    def settings(self):
        if self.settings_path is None:
            return dict(self.memory)
        return settings_file.load(self.settings_path)

    def save(self, patch):
        with self.save_lock:
            if self.settings_path is None:
                self.memory.update(patch)
            else:
                settings_file.merge(self.settings_path, patch)

    def status(self):
        with self.lock:
            return self.walk.status(self.clock())

    def note_phase(self):
        """Logs a line when the setup moved on to another phase."""
        with self.lock:
            phase = self.walk.status(self.clock())
        if phase["setup_phase"] != self.last_phase:
            self.last_phase = phase["setup_phase"]
            say(f"setup: {phase['setup_phase']} — {phase['setup_label']}")

    def set_model(self, body):
        model_id = body.get("model_id")
        if not isinstance(model_id, str):
            raise BadRequest(400, "model_id must be a string")
        if model_id not in MODELS:
            raise BadRequest(422, f"unknown model {model_id!r}; choose small-music or medium")
        self.save({"model_id": model_id})
        with self.lock:
            changed = self.walk.set_model(model_id, self.clock())
        say(f"setup: model {model_id}" + (" (loading)" if changed else " (unchanged)"))
        return {"ok": True, "model_id": model_id}

    def set_token(self, body):
        token = body.get("hf_token")
        if not isinstance(token, str) or not token.strip():
            raise BadRequest(400, "hf_token must be a non-empty string")
        token = token.strip()
        if not token.startswith(TOKEN_PREFIX):
            raise BadRequest(400, f"hf_token must be a Hugging Face read token ({TOKEN_PREFIX}…)")
        self.save({"hf_token": token})
        with self.lock:
            self.walk.set_token(self.clock())
        say("setup: Hugging Face token saved")  # never the token itself
        return {"ok": True, "has_token": True}

    def put_settings(self, body):
        unknown = sorted(k for k in body if k != "locale")
        if unknown:
            raise BadRequest(400, f"unknown setting {unknown[0]!r}")
        locale = body.get("locale")
        if locale not in LOCALES:
            raise BadRequest(400, "locale must be \"en\" or \"ja\"")
        self.save({"locale": locale})
        say(f"settings: locale={locale}")
        return {"locale": locale}

    def get_settings(self):
        locale = self.settings().get("locale")
        return {"locale": locale if locale in LOCALES else None}


def panel_origin(origin):
    """True for an origin the host panel's page is served from."""
    if not isinstance(origin, str):
        return False
    if origin in PANEL_ORIGINS:
        return True
    port = origin[len(LOOPBACK_ORIGIN_PREFIX):]
    return origin.startswith(LOOPBACK_ORIGIN_PREFIX) and port.isdigit() and len(port) <= 5


class Handler(BaseHTTPRequestHandler):
    server_version = "OrvikVaskDemoStudio/1.0"
    timeout = 10  # a silent client cannot hold a handler thread for ever
    studio = None  # set by main()

    def log_message(self, format, *args):  # noqa: A002 - the base class's name
        pass  # polls come every second; only state changes are logged

    def reply(self, status, body):
        """Bytes are the page; anything else is sent as JSON."""
        if isinstance(body, bytes):
            data, content_type = body, "text/html; charset=utf-8"
        else:
            data, content_type = json.dumps(body).encode("utf-8"), "application/json"
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Cache-Control", "no-store")
        self.cors_headers()
        self.end_headers()
        self.wfile.write(data)

    def cors_headers(self):
        if self.path.split("?", 1)[0] not in CORS_PATHS:
            return
        origin = self.headers.get("Origin")
        if panel_origin(origin):
            self.send_header("Access-Control-Allow-Origin", origin)
            self.send_header("Access-Control-Allow-Methods", "GET, PUT")
            self.send_header("Access-Control-Allow-Headers", "Content-Type")
        self.send_header("Vary", "Origin")

    def json_body(self):
        try:
            length = int(self.headers.get("Content-Length") or 0)
        except ValueError:
            raise BadRequest(400, "bad Content-Length")
        if length > MAX_BODY:
            raise BadRequest(413, "request body too large")
        raw = self.rfile.read(length) if length > 0 else b""
        try:
            body = json.loads(raw.decode("utf-8"))
        except (UnicodeDecodeError, ValueError):
            raise BadRequest(400, "body must be a JSON object")
        if not isinstance(body, dict):
            raise BadRequest(400, "body must be a JSON object")
        return body

    def route(self, routes):
        action = routes.get(self.path.split("?", 1)[0])
        if action is None:
            return self.reply(404, {"detail": "not found"})
        try:
            status, body = action()
        except BadRequest as e:
            return self.reply(e.status, {"detail": e.reason})
        except OSError as e:
            return self.reply(500, {"detail": f"could not save settings: {e.strerror}"})
        self.reply(status, body)

    def do_GET(self):
        s = self.studio
        self.route({
            "/": lambda: (200, page.render(s.status(), s.saved_model).encode("utf-8")),
            "/api/health": lambda: (200, {"status": "ok",
                                          "model_ready": s.status()["model_ready"]}),
            "/api/setup": lambda: (200, s.status()),
            "/api/settings": lambda: (200, s.get_settings()),
        })

    def do_POST(self):
        s = self.studio
        self.route({
            "/api/setup/model": lambda: (200, s.set_model(self.json_body())),
            "/api/setup/token": lambda: (200, s.set_token(self.json_body())),
            "/api/demo/restart": lambda: self.restart(),
        })

    def do_OPTIONS(self):
        """The browser's preflight before the panel's cross-origin settings update."""
        path = self.path.split("?", 1)[0]
        if path not in CORS_PATHS:
            return self.reply(404, {"detail": "not found"})
        if not panel_origin(self.headers.get("Origin")):
            return self.reply(403, {"detail": "origin not allowed"})
        self.send_response(204)
        self.send_header("Content-Length", "0")
        self.cors_headers()
        self.end_headers()

    def do_PUT(self):
        s = self.studio
        self.route({"/api/settings": lambda: (200, s.put_settings(self.json_body()))})

    def restart(self):
        say(f"demo: restart requested; exiting with code {RESTART_EXIT_CODE}")
        self.server.exit_code = RESTART_EXIT_CODE
        self.shutdown_after_answer = True
        return 202, {"restarting": True, "exit_code": RESTART_EXIT_CODE}

    def finish(self):
        # Handler threads are daemons, so the server only stops once this
        # answer has been flushed to the client.
        super().finish()
        if getattr(self, "shutdown_after_answer", False):
            threading.Thread(target=self.server.shutdown, daemon=True).start()


def number_from_env(name, default):
    try:
        value = float(os.environ.get(name, ""))
        return value if value >= 0 else default
    except ValueError:
        return default


def ticker(server, studio, exit_after):
    """Logs phase changes, and asks for a restart when told to by the environment."""
    started = time.monotonic()
    while not server.stopping.wait(0.25):
        studio.note_phase()
        if exit_after is not None and time.monotonic() - started >= exit_after:
            say(f"demo: exiting with code {RESTART_EXIT_CODE} to ask the host for a restart")
            server.exit_code = RESTART_EXIT_CODE
            server.shutdown()
            return


def main():
    host = os.environ.get("HOST", "127.0.0.1")
    port = int(os.environ.get("PORT", "8787"))
    seconds = number_from_env("ORVIK_VASK_DEMO_SETUP_SECONDS", 40.0)
    exit_after = number_from_env("ORVIK_VASK_DEMO_EXIT_AFTER", None)
    load_failure = os.environ.get("ORVIK_VASK_DEMO_LOAD_FAILURE", "").strip() or None
    studio = Studio(os.environ.get("ORVIK_VASK_USER_DATA"), seconds, load_failure=load_failure)
    Handler.studio = studio
    server = ThreadingHTTPServer((host, port), Handler)
    server.exit_code = 0
    server.stopping = threading.Event()
    where = "settings.json in ORVIK_VASK_USER_DATA" if studio.settings_path else "memory only"
    say(f"demo studio listening on {host}:{port} (setup walk {seconds:g} s, settings: {where})")
    if load_failure:
        say("demo: the model load will fail (ORVIK_VASK_DEMO_LOAD_FAILURE)")
    threading.Thread(target=ticker, args=(server, studio, exit_after), daemon=True).start()
    try:
        server.serve_forever(poll_interval=0.2)
    except KeyboardInterrupt:
        pass
    finally:
        server.stopping.set()
        server.server_close()
    return server.exit_code


if __name__ == "__main__":
    sys.exit(main())
