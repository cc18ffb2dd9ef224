#!/usr/bin/python3
"""Draws the application icon, icon.png (256 by 256, 8-bit palette): the page
font's logo mark in the page's yellow (#f1c40f) on a near-black square. The
Windows build wraps it as the executable's icon.

Needs Debian's python3-pil. The output is committed, so a build never runs
this.
"""

import io
import os
import sys

from PIL import Image, ImageDraw

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import logo_mark  # noqa: E402

SIZE = 256
MARGIN = 22
SUPERSAMPLE = 4
YELLOW = (0xF1, 0xC4, 0x0F)
BACKGROUND = (0x16, 0x16, 0x16)
# Edge shades kept after downsampling: enough for smooth curves, few enough
# for the PNG to stay small.
EDGE_LEVELS = 3


def mark_mask():
    """Coverage of the mark (0..255), centred in the square."""
    contours = logo_mark.contours()
    polygons = [logo_mark.flatten(c, steps=16) for c in contours]
    xs = [x for poly in polygons for x, _ in poly]
    ys = [y for poly in polygons for _, y in poly]
    span = max(max(xs) - min(xs), max(ys) - min(ys))
    scale = (SIZE - 2 * MARGIN) * SUPERSAMPLE / span
    off_x = (SIZE * SUPERSAMPLE - (max(xs) - min(xs)) * scale) / 2 - min(xs) * scale
    off_y = (SIZE * SUPERSAMPLE - (max(ys) - min(ys)) * scale) / 2 + max(ys) * scale
    big = Image.new("L", (SIZE * SUPERSAMPLE, SIZE * SUPERSAMPLE), 0)
    draw = ImageDraw.Draw(big)
    # The contours nest without overlapping, so painting them in order (holes
    # in background) gives the nonzero-fill picture.
    for contour, polygon in zip(contours, polygons):
        filled = logo_mark._signed_area(contour) < 0
        draw.polygon([(off_x + x * scale, off_y - y * scale) for x, y in polygon],
                     fill=255 if filled else 0)
    mask = big.resize((SIZE, SIZE), Image.LANCZOS)
    step = 255 / (EDGE_LEVELS - 1)
    return mask.point(lambda v: int(round(round(v / step) * step)))


def draw_icon():
    """The icon as a palette image: background, mark and the edge shades
    between them, one entry each."""
    icon = Image.new("RGB", (SIZE, SIZE), BACKGROUND)
    icon.paste(YELLOW, (0, 0), mark_mask())
    return icon.quantize(EDGE_LEVELS)


def main():
    out = io.BytesIO()
    draw_icon().save(out, "PNG", optimize=True)
    png = out.getvalue()
    with open(os.path.join(HERE, "icon.png"), "wb") as f:
        f.write(png)
    print(f"icon.png: {len(png)} bytes")


if __name__ == "__main__":
    main()
