"""The demo studio's own page: what it is and where its setup stands."""

from html import escape

from .setup_walk import MODELS

_STYLE = """
body{font-family:system-ui,sans-serif;max-width:40rem;margin:3rem auto;padding:0 1rem;
color:#1d1d24;background:#fafafc}
h1{font-size:1.4rem;background:linear-gradient(90deg,#12d6f5,#e23ad6,#ff8c1a);
-webkit-background-clip:text;background-clip:text;color:transparent}
.bar{height:.5rem;background:#e4e4ec;border-radius:.25rem;overflow:hidden}
.bar div{height:100%;background:linear-gradient(90deg,#12d6f5,#e23ad6,#ff8c1a)}
dt{font-weight:600;margin-top:.6rem}dd{margin:0}.note{color:#666;font-size:.9rem}
"""


def render(status, saved_model):
    """The page for a setup status; every value is escaped."""
    percent = min(max(int(status.get("setup_percent") or 0), 0), 100)
    model = status.get("model_label") or (
        f"{saved_model} (not a known model)" if saved_model and saved_model not in MODELS
        else "none chosen yet")
    state = ("ready" if status.get("model_ready")
             else "failed" if status.get("setup_phase") == "failed" else "setting up")
    speed = status.get("setup_speed") or ""
    rows = [
        ("Setup", f"{status.get('setup_label', '')} — {state}"),
        ("Detail", status.get("setup_detail", "")),
        ("Progress", f"{percent}%" + (f" · {speed}" if speed else "")),
        ("Model", model),
        ("Hugging Face token", "saved" if status.get("has_token") else "not set"),
    ]
    items = "".join(f"<dt>{escape(k)}</dt><dd>{escape(str(v))}</dd>" for k, v in rows)
    return f"""<!doctype html>
<html lang="en"><head><meta charset="utf-8"><meta http-equiv="refresh" content="2">
<title>Orvik Vask demo studio</title><style>{_STYLE}</style></head>
<body><h1>Orvik Vask demo studio</h1>
<p>This is the demo studio that comes with Orvik Vask. It makes no music: it only
walks through the setup steps a real studio shows, so the host can be tried end
to end. Install the real studio to generate music.</p>
<div class="bar"><div style="width:{percent}%"></div></div>
<dl>{items}</dl>
<p class="note">{escape(status.get("message", ""))}</p>
</body></html>
"""
