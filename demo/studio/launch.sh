#!/bin/sh
# Starts the demo studio with the runtime's own interpreter entry.
cd "$(dirname "$0")" || exit 1
exec ./python/bin/python3 run_server.py "$@"
