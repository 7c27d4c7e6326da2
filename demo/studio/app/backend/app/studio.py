"""The demo studio's state: the setup walk, the shared settings and the exit code.

Pure of HTTP: the web layer (main.py) validates the requests and calls in here.
"""

import os
import threading
import time

from . import settings_file
from .setup_walk import SetupWalk

RESTART_EXIT_CODE = 75
TOKEN_PREFIX = "hf_"


def say(line):
    """One line on standard output, which the host copies into its log."""
    print(line, flush=True)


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
        self.exit_code = 0  # what the process ends with once the server has stopped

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
        phase = self.status()
        if phase["setup_phase"] != self.last_phase:
            self.last_phase = phase["setup_phase"]
            say(f"setup: {phase['setup_phase']} — {phase['setup_label']}")

    def set_model(self, model_id):
        self.save({"model_id": model_id})
        with self.lock:
            changed = self.walk.set_model(model_id, self.clock())
        say(f"setup: model {model_id}" + (" (loading)" if changed else " (unchanged)"))
        return {"ok": True, "model_id": model_id}

    def set_token(self, token):
        self.save({"hf_token": token})
        with self.lock:
            self.walk.set_token(self.clock())
        say("setup: Hugging Face token saved")  # never the token itself
        return {"ok": True, "has_token": True}

    def put_locale(self, locale):
        self.save({"locale": locale})
        say(f"settings: locale={locale}")
        return {"locale": locale}

    def get_settings(self, locales):
        locale = self.settings().get("locale")
        return {"locale": locale if locale in locales else None}
