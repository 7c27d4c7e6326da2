"""The demo studio server: HTTP API, setup walk and settings file."""
