"""What the studio does around every request: the body size bound, the panel's
cross-origin rule for the settings, no caching, and the answer to a body that
fails validation."""

import json

from fastapi.encoders import jsonable_encoder
from fastapi.responses import JSONResponse

MAX_BODY = 64 * 1024
# The host panel's origins: the Linux shell's page scheme, the Windows shell's
# private https origin, and the test harness, which serves the panel over
# loopback on a port of its own.
PANEL_ORIGINS = ("orvik://panel", "https://panel.orvik-vask.example")
LOOPBACK_ORIGIN_PREFIX = "http://127.0.0.1:"
CORS_PATHS = ("/api/settings",)


def panel_origin(origin):
    """True for an origin the host panel's page is served from."""
    if not isinstance(origin, str):
        return False
    if origin in PANEL_ORIGINS:
        return True
    port = origin[len(LOOPBACK_ORIGIN_PREFIX):]
    return origin.startswith(LOOPBACK_ORIGIN_PREFIX) and port.isdigit() and len(port) <= 5


def cors_headers(origin):
    headers = [(b"vary", b"Origin")]
    if panel_origin(origin):
        headers += [(b"access-control-allow-origin", origin.encode("latin-1")),
                    (b"access-control-allow-methods", b"GET, PUT"),
                    (b"access-control-allow-headers", b"Content-Type")]
    return headers


async def send_json(send, status, body, extra=()):
    data = json.dumps(body, separators=(",", ":")).encode("utf-8")
    await send({"type": "http.response.start", "status": status, "headers": [
        (b"content-type", b"application/json"), (b"content-length", str(len(data)).encode()),
        (b"cache-control", b"no-store"), *extra]})
    await send({"type": "http.response.body", "body": data})


class Edges:
    """ASGI middleware. Only the settings may be updated from the panel's
    origin; every other path stays same-origin, as a browser would have it."""

    def __init__(self, app):
        self.app = app

    async def __call__(self, scope, receive, send):
        if scope["type"] != "http":
            return await self.app(scope, receive, send)
        headers = dict(scope["headers"])
        origin = headers.get(b"origin", b"").decode("latin-1") or None
        cors = scope["path"] in CORS_PATHS
        if scope["method"] == "OPTIONS" and cors:
            return await self.preflight(send, origin)
        extra = [(b"cache-control", b"no-store")] + (cors_headers(origin) if cors else [])
        declared = headers.get(b"content-length", b"0")
        if declared.isdigit() and int(declared) > MAX_BODY:
            return await send_json(send, 413, {"detail": "request body too large"}, extra)

        received = 0

        async def bounded_receive():
            # A chunked body has no declared length: past the bound the
            # studio stops reading, as if the client had gone.
            nonlocal received
            message = await receive()
            received += len(message.get("body", b""))
            return {"type": "http.disconnect"} if received > MAX_BODY else message

        async def send_with_headers(message):
            if message["type"] == "http.response.start":
                message = dict(message, headers=[*message.get("headers", []), *extra])
            await send(message)

        await self.app(scope, bounded_receive, send_with_headers)

    async def preflight(self, send, origin):
        """The browser's check before the panel's cross-origin settings update."""
        if not panel_origin(origin):
            return await send_json(send, 403, {"detail": "origin not allowed"})
        await send({"type": "http.response.start", "status": 204,
                    "headers": [(b"content-length", b"0"), *cors_headers(origin)]})
        await send({"type": "http.response.body", "body": b""})


def submitted_value(body, loc):
    """What the client sent at an error's place: the value itself, or the
    object that lacks it. Newer FastAPI answers with this as `input`."""
    value = body
    for key in loc[1:]:
        if isinstance(value, dict) and key in value:
            value = value[key]
        elif isinstance(value, list) and isinstance(key, int) and 0 <= key < len(value):
            value = value[key]
        else:
            break
    if isinstance(value, (bytes, bytearray)):
        value = bytes(value).decode("utf-8", errors="replace")
    return value


async def refuse_invalid_body(request, exc):
    """FastAPI's 422 for a body that fails validation, each error with the
    submitted value, the way current FastAPI writes it."""
    errors = [dict(error, input=submitted_value(exc.body, error["loc"]))
              for error in exc.errors()]
    return JSONResponse(status_code=422, content={"detail": jsonable_encoder(errors)})
