"""Starts the Orvik Vask demo studio under uvicorn; see app/backend/app/main.py.

The runtime's interpreter finds the studio's package through the .pth file of
its virtual environment. HOST and PORT say where to listen (default
127.0.0.1:8787).
"""

import os
import sys

import uvicorn

from backend.app.main import app


def main():
    config = uvicorn.Config(app, host=os.environ.get("HOST", "127.0.0.1"),
                            port=int(os.environ.get("PORT", "8787")), lifespan="on")
    server = uvicorn.Server(config)
    server.run()
    return 0 if server.started else 1


if __name__ == "__main__":
    sys.exit(main())
