"""settings.json in the user data folder, shared with the host.

Written the way the host writes it: keys sorted at every depth, two-space
indentation, a final line feed. Every key the studio does not change is kept.
The file holds the Hugging Face token, so it is written owner-only, through a
temporary file and an atomic rename: a crash never leaves half a file.
"""

import json
import os
import tempfile


def load(path):
    """The settings object; a missing, unreadable or damaged file reads as empty."""
    try:
        with open(path, "rb") as f:
            value = json.loads(f.read().decode("utf-8"))
    except (OSError, ValueError):
        return {}
    return value if isinstance(value, dict) else {}


def serialise(settings):
    return json.dumps(settings, indent=2, sort_keys=True, ensure_ascii=False) + "\n"


def merge(path, patch):
    """Sets each key of `patch` (whole values, no deep merge) and rewrites the file."""
    settings = load(path)
    settings.update(patch)
    folder = os.path.dirname(os.path.abspath(path))
    os.makedirs(folder, exist_ok=True)
    fd, temp = tempfile.mkstemp(prefix=".settings-", suffix=".tmp", dir=folder)
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(serialise(settings).encode("utf-8"))
            f.flush()
            os.fsync(f.fileno())
        os.replace(temp, path)
    except BaseException:
        try:
            os.unlink(temp)
        except OSError:
            pass
        raise
    return settings
