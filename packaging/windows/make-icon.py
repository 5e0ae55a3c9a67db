#!/usr/bin/python3
"""Draws the agent's icon and writes it as a Windows .ico file.

    packaging/windows/make-icon.py [OUT]   (default: tovrik-agent.ico beside this script)

The icon is the letter T, white, on a rounded square of deep teal: nothing
but the product's initial. It is drawn here from a few shapes, so that the
committed tovrik-agent.ico can be checked (the release tests run this script
and compare bytes) and changed without an image editor. Sizes 16, 24, 32 and
48 are 32-bit bitmaps (what the console's title bar and Explorer's lists
use); 256 is a PNG, as Windows expects for that size. Only the standard
library is used, and nothing depends on the time or the machine.
"""
import struct
import sys
import zlib
from pathlib import Path

BACKGROUND = (0x0E, 0x5E, 0x6F)  # deep teal
FOREGROUND = (0xFF, 0xFF, 0xFF)
SIZES = (16, 24, 32, 48, 256)
SAMPLES = 4  # per axis: 16 samples a pixel smooth the edges


def inRoundedSquare(x, y):
    """The background: a square with a margin of 1/32 and corner radius 0.2."""
    lo, hi, r = 1 / 32, 1 - 1 / 32, 0.2
    if not (lo <= x <= hi and lo <= y <= hi):
        return False
    cx = min(max(x, lo + r), hi - r)
    cy = min(max(y, lo + r), hi - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def inLetter(x, y):
    """The T: a bar across the top and a stem down the middle."""
    bar = 0.22 <= x <= 0.78 and 0.22 <= y <= 0.36
    stem = 0.43 <= x <= 0.57 and 0.22 <= y <= 0.80
    return bar or stem


def render(size):
    """Returns rows of (r, g, b, a) from the top, each channel 0-255."""
    rows = []
    n = SAMPLES * SAMPLES
    for py in range(size):
        row = []
        for px in range(size):
            cover = letter = 0
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    x = (px + (sx + 0.5) / SAMPLES) / size
                    y = (py + (sy + 0.5) / SAMPLES) / size
                    if inRoundedSquare(x, y):
                        cover += 1
                        letter += inLetter(x, y)
            if cover == 0:
                row.append((0, 0, 0, 0))
                continue
            # Colour mixed over the covered samples, alpha from the coverage.
            mix = [round((b * (cover - letter) + f * letter) / cover)
                   for b, f in zip(BACKGROUND, FOREGROUND)]
            row.append((*mix, round(255 * cover / n)))
        rows.append(row)
    return rows


def bitmapEntry(rows):
    """A 32-bit BGRA DIB as .ico files hold it: bottom-up, with an AND mask."""
    size = len(rows)
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    pixels = b"".join(bytes((b, g, r, a)) for row in reversed(rows) for r, g, b, a in row)
    stride = ((size + 31) // 32) * 4
    mask = bytearray()
    for row in reversed(rows):
        bits = bytearray(stride)
        for x, (_, _, _, a) in enumerate(row):
            if a == 0:
                bits[x // 8] |= 0x80 >> (x % 8)
        mask += bits
    return header + pixels + bytes(mask)


def pngEntry(rows):
    """An RGBA PNG with one IDAT chunk, compressed at a fixed level."""
    size = len(rows)

    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))

    raw = b"".join(b"\x00" + bytes(c for px in row for c in px) for row in rows)
    return (b"\x89PNG\r\n\x1a\n" +
            chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def icon():
    images = [(s, pngEntry(render(s)) if s == 256 else bitmapEntry(render(s))) for s in SIZES]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, data in images:
        dim = 0 if size == 256 else size  # 0 stands for 256
        out += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return out + b"".join(data for _, data in images)


if __name__ == "__main__":
    out = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).with_name("tovrik-agent.ico")
    out.write_bytes(icon())
