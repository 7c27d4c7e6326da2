"""Orvik Vask demo studio: a stand-in for the real studio server.

A FastAPI application (`backend.app.main:app`), served by uvicorn from
run_server.py or as `python -m uvicorn backend.app.main:app`. It answers the
requests the host and its panel make, persists the choices in the shared
settings.json, and walks through a simulated first-run setup. It makes no
network connection besides its own listening socket.

Environment (read when the server starts):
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
                          its own origin (see edges.py)
  POST /api/demo/restart  answers 202, then exits with code 75
A body that fails validation gets FastAPI's 422 answer.
"""

import asyncio
import logging
import os
import signal
import sys
import time
from typing import Literal

from fastapi import FastAPI, Request
from fastapi.exceptions import RequestValidationError
from fastapi.responses import HTMLResponse, JSONResponse
from pydantic import BaseModel, Extra, constr
from starlette.background import BackgroundTask

from . import edges, page
from .studio import RESTART_EXIT_CODE, Studio, say

LOCALES = ("en", "ja")
# A Hugging Face read token: the prefix, then letters and digits.
TOKEN_PATTERN = r"^hf_[A-Za-z0-9]+$"
POLLS = ("/", "/api/health", "/api/setup", "/api/settings")
TICK_SECONDS = 0.25


class ModelChoice(BaseModel):
    model_id: Literal["small-music", "medium"]


class TokenEntry(BaseModel):
    hf_token: constr(strict=True, strip_whitespace=True, regex=TOKEN_PATTERN)


class SettingsUpdate(BaseModel, extra=Extra.forbid):
    locale: Literal[LOCALES]


class QuietPolls(logging.Filter):
    """The host polls health and setup every second; only changes are logged."""

    def filter(self, record):
        args = record.args if isinstance(record.args, tuple) else ()
        return not (len(args) >= 3 and args[1] == "GET" and str(args[2]).split("?")[0] in POLLS)


def number_from_env(environ, name, default):
    try:
        value = float(environ.get(name, ""))
        return value if value >= 0 else default
    except ValueError:
        return default


def request_exit(studio, code):
    """Stops the server the way Ctrl+C would; the process then ends with `code`."""
    studio.exit_code = code
    signal.raise_signal(signal.SIGTERM)


async def tick(studio, exit_after):
    """Logs phase changes, and asks for a restart when told to by the environment."""
    started = time.monotonic()
    while True:
        studio.note_phase()
        if exit_after is not None and time.monotonic() - started >= exit_after:
            say(f"demo: exiting with code {RESTART_EXIT_CODE} to ask the host for a restart")
            request_exit(studio, RESTART_EXIT_CODE)
            return
        await asyncio.sleep(TICK_SECONDS)


def create_app(environ=os.environ):
    app = FastAPI(title="Orvik Vask demo studio", docs_url=None, redoc_url=None,
                  openapi_url=None)
    app.add_exception_handler(RequestValidationError, edges.refuse_invalid_body)
    app.add_middleware(edges.Edges)
    logging.getLogger("uvicorn.access").addFilter(QuietPolls())

    def studio(request: Request) -> Studio:
        return request.app.state.studio

    @app.on_event("startup")
    async def start():
        seconds = number_from_env(environ, "ORVIK_VASK_DEMO_SETUP_SECONDS", 40.0)
        exit_after = number_from_env(environ, "ORVIK_VASK_DEMO_EXIT_AFTER", None)
        load_failure = environ.get("ORVIK_VASK_DEMO_LOAD_FAILURE", "").strip() or None
        s = Studio(environ.get("ORVIK_VASK_USER_DATA"), seconds, load_failure=load_failure)
        app.state.studio = s
        where = "settings.json in ORVIK_VASK_USER_DATA" if s.settings_path else "memory only"
        say(f"demo studio started (setup walk {seconds:g} s, settings: {where})")
        if load_failure:
            say("demo: the model load will fail (ORVIK_VASK_DEMO_LOAD_FAILURE)")
        app.state.ticker = asyncio.create_task(tick(s, exit_after))

    @app.on_event("shutdown")
    async def stop():
        app.state.ticker.cancel()
        code = app.state.studio.exit_code
        if code:
            # uvicorn ends its process with 0 whichever way it was started;
            # by now every answer has been sent, so the code is set here.
            sys.stdout.flush()
            sys.stderr.flush()
            os._exit(code)

    @app.exception_handler(OSError)
    async def unsaved(request: Request, exc: OSError):
        return JSONResponse(status_code=500,
                            content={"detail": f"could not save settings: {exc.strerror}"})

    @app.get("/", response_class=HTMLResponse)
    def home(request: Request):
        s = studio(request)
        return page.render(s.status(), s.saved_model)

    @app.get("/api/health")
    def health(request: Request):
        return {"status": "ok", "model_ready": studio(request).status()["model_ready"]}

    @app.get("/api/setup")
    def setup(request: Request):
        return studio(request).status()

    @app.post("/api/setup/model")
    def set_model(choice: ModelChoice, request: Request):
        return studio(request).set_model(choice.model_id)

    @app.post("/api/setup/token")
    def set_token(entry: TokenEntry, request: Request):
        return studio(request).set_token(entry.hf_token)

    @app.get("/api/settings")
    def get_settings(request: Request):
        return studio(request).get_settings(LOCALES)

    @app.put("/api/settings")
    def put_settings(update: SettingsUpdate, request: Request):
        return studio(request).put_locale(update.locale)

    @app.post("/api/demo/restart")
    def restart(request: Request):
        s = studio(request)
        say(f"demo: restart requested; exiting with code {RESTART_EXIT_CODE}")
        # Sent once the answer is out, so the caller always gets it.
        return JSONResponse(status_code=202,
                            content={"restarting": True, "exit_code": RESTART_EXIT_CODE},
                            background=BackgroundTask(request_exit, s, RESTART_EXIT_CODE))

    return app


app = create_app()
