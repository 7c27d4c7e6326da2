"""The simulated first-run setup of the demo studio.

A real studio installs its Python packages, waits for a Hugging Face token,
downloads the model and loads it in several stages. The demo walks through the
same phases on a timer, with the labels and details a real studio reports, so
that the host panel's start-up steps can be seen working; it can also be told
to fail the load, as a studio short of memory would. Nothing is installed or
downloaded. Pure: the caller passes the clock.
"""

MODELS = {"small-music": "Small Music", "medium": "Medium"}

# Share of the whole walk per phase; the runtime phase starts with the server,
# the others once a model and a token are known.
RUNTIME_SHARE = 0.15
PIPELINE = (
    ("download", 0.40),
    ("graph", 0.15),
    ("t5", 0.12),
    ("weights", 0.18),
)

DOWNLOAD_GB = 3.4
TENSORS = 1024
SIMULATED = "Demo studio: progress is simulated; nothing is downloaded or loaded."

# A load told to fail gives up this far into the weights phase, after the
# panel has seen the weights being read.
FAIL_AT = 0.5
LOAD_FAILED = "Model load failed"  # the label the host panel recognises as a failed load


class SetupWalk:
    """Setup state over time. Not thread-safe; the server guards it with a lock."""

    def __init__(self, total_seconds, started_at, model_id=None, has_token=False,
                 load_failure=None):
        """load_failure: a reason text makes every load fail in the weights phase."""
        self.total = max(float(total_seconds), 0.001)
        self.load_failure = load_failure or None
        self.started_at = started_at
        self.model_id = model_id if isinstance(model_id, str) and model_id in MODELS else None
        self.has_token = bool(has_token)
        self.pipeline_started_at = None
        self._arm(started_at)

    @property
    def runtime_ends_at(self):
        return self.started_at + self.total * RUNTIME_SHARE

    def set_model(self, model_id, now):
        """A new model starts its download and load again; the same one changes nothing."""
        if model_id == self.model_id:
            return False
        self.model_id = model_id
        self.pipeline_started_at = None
        self._arm(now)
        return True

    def set_token(self, now):
        self.has_token = True
        self._arm(now)

    def _arm(self, now):
        if self.pipeline_started_at is None and self.model_id and self.has_token:
            self.pipeline_started_at = now

    def phase_at(self, now):
        """(phase, fraction done within it)."""
        if now < self.runtime_ends_at:
            return "runtime", (now - self.started_at) / (self.total * RUNTIME_SHARE)
        if self.pipeline_started_at is None:
            return "token", 0.0
        at = max(now, self.runtime_ends_at) - max(self.pipeline_started_at, self.runtime_ends_at)
        for name, share in PIPELINE:
            length = self.total * share
            if name == "weights" and self.load_failure and at >= length * FAIL_AT:
                return "failed", FAIL_AT
            if at < length:
                return name, at / length
            at -= length
        return "ready", 1.0

    def status(self, now):
        """The studio's setup status (snake_case keys, read by the host panel)."""
        phase, done = self.phase_at(now)
        done = min(max(done, 0.0), 1.0)
        status = {
            "setup_phase": phase,
            "setup_active": phase not in ("ready", "failed"),
            "setup_percent": 0,
            "setup_speed": "",
            "setup_indeterminate": False,
            "model_ready": phase == "ready",
            "torch_ready": phase != "runtime",
            "torch_installing": phase == "runtime",
            "torch_detail": "",
            "has_token": self.has_token,
            "model_id": self.model_id,
            "model_label": MODELS.get(self.model_id),
            "message": SIMULATED,
            "demo": True,
        }
        status.update(_PHASE_TEXTS[phase](self, done))
        return status


def _runtime(walk, done):
    percent = round(done * 100)
    return {
        "setup_label": "Installing Python runtime",
        "setup_detail": f"Installing PyTorch and audio packages (demo) · {percent}%",
        "setup_percent": percent,
        "torch_detail": f"Installing PyTorch (demo) · {percent}%",
    }


def _token(walk, done):
    if not walk.has_token:
        label, detail = "Waiting for Hugging Face token", "Paste a Read token in the host panel"
    else:
        label, detail = "Waiting for a model choice", "Choose Small Music or Medium in the host panel"
    return {"setup_label": label, "setup_detail": detail}


def _download(walk, done):
    got = DOWNLOAD_GB * done
    speed = DOWNLOAD_GB * 1024 / (walk.total * PIPELINE[0][1])
    return {
        "setup_label": "Downloading audio model",
        "setup_detail": f"model weights · {got:.1f} GB of {DOWNLOAD_GB:.1f} GB",
        "setup_percent": round(done * 100),
        "setup_speed": f"{speed:.1f} MB/s",
    }


def _graph(walk, done):
    return {
        "setup_label": "Building model graph",
        "setup_detail": "Building diffusion transformer (demo)",
        "setup_indeterminate": True,
    }


def _t5(walk, done):
    return {
        "setup_label": "Loading text encoder",
        "setup_detail": "T5 Gemma text encoder (demo)",
        "setup_indeterminate": True,
    }


def _weights(walk, done):
    read = round(done * TENSORS)
    return {
        "setup_label": "Loading model",
        "setup_detail": f"Reading audio weights · {read}/{TENSORS} tensors",
        "setup_percent": round(done * 100),
    }


def _failed(walk, done):
    return {
        "setup_label": LOAD_FAILED,
        "setup_detail": walk.load_failure,
        "setup_percent": round(done * 100),
    }


def _ready(walk, done):
    return {"setup_label": "Ready", "setup_detail": "Studio ready (demo)", "setup_percent": 100}


_PHASE_TEXTS = {
    "runtime": _runtime,
    "token": _token,
    "download": _download,
    "graph": _graph,
    "t5": _t5,
    "weights": _weights,
    "ready": _ready,
    "failed": _failed,
}
