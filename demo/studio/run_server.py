"""Starts the Orvik Vask demo studio; see app/backend/app/main.py."""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "app"))

from backend.app.main import main  # noqa: E402

if __name__ == "__main__":
    sys.exit(main())
