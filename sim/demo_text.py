"""Text helpers of the demo: terminal-cell widths, cutting to a width with
styles, and the one-line forms of a server request and of a push."""
from __future__ import annotations

import unicodedata

# The request form's fixed prefix fields; the view leaves them out.
FORM_PREFIX_KEYS = ("r7", "n6")



def clean(text: str) -> str:
    """Printable text only: control characters become blanks."""
    return "".join(c if c.isprintable() else " " for c in text)


def cell_width(ch: str) -> int:
    if unicodedata.combining(ch):
        return 0
    return 2 if unicodedata.east_asian_width(ch) in ("W", "F") else 1


def fit(text: str, width: int) -> str:
    """Cuts text to `width` terminal cells (wide characters count two)."""
    out, used = [], 0
    for ch in text:
        w = cell_width(ch)
        if used + w > width:
            if out and width > 0:
                # room for the ellipsis
                while out and used + 1 > width:
                    used -= cell_width(out.pop())
                out.append("…")
            break
        out.append(ch)
        used += w
    return "".join(out)


def fit_segments(segments, width: int) -> str:
    """[(text, ansi style or "")] cut to `width` cells, styles applied."""
    out, used = [], 0
    for text, style in segments:
        room = width - used
        if room <= 0:
            break
        piece = fit(text, room)
        used += sum(cell_width(c) for c in piece)
        out.append(f"\x1b[{style}m{piece}\x1b[0m" if style else piece)
    return "".join(out)


def form_text(form: dict) -> str:
    return " ".join(f"{k}={v}" for k, v in form.items() if k not in FORM_PREFIX_KEYS)


def push_text(m: dict) -> str:
    """One push as the phone shows it: recipient, title, body (and any data
    that says more than those two)."""
    token = m.get("token") or "?"
    title = m.get("title")
    body = m.get("body")
    text = f"to {token}: {title if title is not None else ''} | {body if body is not None else ''}"
    data = m.get("data")
    if isinstance(data, dict):
        extra = {k: v for k, v in data.items() if v not in (title, body)}
        if extra:
            text += f"  data={extra}"
    return text
