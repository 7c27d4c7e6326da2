#!/usr/bin/python3
"""Renders every icon of the project from orvik-mark.svg.

Generation-time tools only (Debian packages python3-cairosvg and python3-pil);
the outputs are committed, so building the program needs neither. Run from
anywhere:

    apt-get install python3-cairosvg python3-pil
    /usr/bin/python3 icons/generate.py

Outputs:
    icons/orvik.ico          engine icon: exactly 136,800 bytes, 7 images
    icons/logo-512.rgba      512x512 window icon, raw RGBA rows, top row first
    icons/hicolor/NxN/apps/app.orvik.vask.test.png  desktop icon theme sizes
    icons/hicolor/scalable/apps/app.orvik.vask.test.svg
    ui/logo.png              637x637 mark for the panel page
"""

import io
import shutil
import struct
import sys
import zlib
from pathlib import Path

import cairosvg
from PIL import Image

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
SOURCE = HERE / "orvik-mark.svg"
APP_ID = "app.orvik.vask.test"

ICO_TOTAL = 136_800
ICO_BMP_SIZES = (128, 64, 48, 32, 24, 16)
HICOLOR_SIZES = (16, 24, 32, 48, 64, 128, 256, 512)


def render(size: int) -> Image.Image:
    png = cairosvg.svg2png(url=str(SOURCE), output_width=size, output_height=size)
    return Image.open(io.BytesIO(png)).convert("RGBA")


def png_bytes(image: Image.Image, level: int = 9) -> bytes:
    out = io.BytesIO()
    image.save(out, format="PNG", optimize=False, compress_level=level)
    return out.getvalue()


def bmp_frame(image: Image.Image) -> bytes:
    """A 32-bit ICO bitmap: BITMAPINFOHEADER, BGRA rows bottom-up, AND mask."""
    w, h = image.size
    mask_row = ((w + 31) // 32) * 4
    header = struct.pack("<IiiHHIIiiII", 40, w, 2 * h, 1, 32, 0, w * h * 4 + mask_row * h,
                         0, 0, 0, 0)
    px = image.load()
    xor = bytearray()
    mask = bytearray()
    for y in reversed(range(h)):
        bits = bytearray(mask_row)
        for x in range(w):
            r, g, b, a = px[x, y]
            xor += bytes((b, g, r, a))
            if a == 0:
                bits[x // 8] |= 0x80 >> (x % 8)
        mask += bits
    return header + bytes(xor) + bytes(mask)


def png_chunk(kind: bytes, data: bytes) -> bytes:
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def padded_png(image: Image.Image, target: int) -> bytes:
    """The image as a PNG of exactly `target` bytes, filled with a tEXt comment."""
    for level in (9, 8, 7, 6):
        png = png_bytes(image, level)
        gap = target - len(png)
        keyword = b"Comment\0"
        if gap == 0:
            return png
        if gap >= 12 + len(keyword) + 22:
            filler = (keyword + b"Orvik Vask engine icon").ljust(gap - 12, b" ")
            iend = png.rindex(b"IEND") - 4
            return png[:iend] + png_chunk(b"tEXt", filler) + png[iend:]
    sys.exit(f"256x256 PNG does not fit in {target} bytes; simplify the mark")


def write_ico(path: Path) -> None:
    frames_bmp = [bmp_frame(render(s)) for s in ICO_BMP_SIZES]
    directory_size = 6 + 16 * (1 + len(frames_bmp))
    png_size = ICO_TOTAL - directory_size - sum(len(f) for f in frames_bmp)
    frames = [(256, padded_png(render(256), png_size))]
    frames += list(zip(ICO_BMP_SIZES, frames_bmp))
    out = bytearray(struct.pack("<HHH", 0, 1, len(frames)))
    offset = directory_size
    for size, data in frames:
        dim = 0 if size == 256 else size
        out += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    for _, data in frames:
        out += data
    assert len(out) == ICO_TOTAL, len(out)
    path.write_bytes(out)
    for (size, data), at in zip(frames, layout_offsets(frames, directory_size)):
        kind = "PNG" if size == 256 else "BMP"
        print(f"  {size:>3}x{size:<3} {kind} {len(data):>6} bytes at {at}")


def layout_offsets(frames, start):
    at = start
    for _, data in frames:
        yield at
        at += len(data)


def main() -> None:
    write_ico(HERE / "orvik.ico")
    (HERE / "logo-512.rgba").write_bytes(render(512).tobytes())
    for size in HICOLOR_SIZES:
        folder = HERE / "hicolor" / f"{size}x{size}" / "apps"
        folder.mkdir(parents=True, exist_ok=True)
        (folder / f"{APP_ID}.png").write_bytes(png_bytes(render(size)))
    scalable = HERE / "hicolor" / "scalable" / "apps"
    scalable.mkdir(parents=True, exist_ok=True)
    shutil.copyfile(SOURCE, scalable / f"{APP_ID}.svg")
    (ROOT / "ui").mkdir(exist_ok=True)
    (ROOT / "ui" / "logo.png").write_bytes(png_bytes(render(637)))
    print("icons written")


if __name__ == "__main__":
    main()
