#!/usr/bin/python3
"""Writes the page's icon font, corvanes.woff2 and corvanes.woff, next to this
script: TrueType outlines, the logo mark at U+E800 and nothing else mapped.

Needs Debian's python3-fonttools, python3-brotli and ttfautohint (the hints
keep the crest's bands crisp at the 39-pixel size the page uses). The output is committed, so
a build never runs this; run it again only after changing the mark. It refuses
to write a font whose base64 text would carry one of the deployment literals,
since the page text ends up inside the program.
"""

import base64
import io
import os
import subprocess
import sys
import tempfile

from fontTools.fontBuilder import FontBuilder
from fontTools.pens.ttGlyphPen import TTGlyphPen
from fontTools.misc.timeTools import timestampFromString
from fontTools.ttLib import TTFont

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.dirname(HERE))

import logo_mark  # noqa: E402
from build_page import find_forbidden  # noqa: E402

FAMILY = "corvanes"
CODEPOINT = 0xE800
UNITS_PER_EM = 1000
ASCENDER = 850
DESCENDER = -150


def _draw_contours(pen, contours):
    for contour in contours:
        # TTGlyphPen wants a contour to start on an on-curve point.
        start = next(i for i, p in enumerate(contour) if p[2])
        pts = contour[start:] + contour[:start]
        pen.moveTo(pts[0][:2])
        pending = []
        for x, y, on in pts[1:]:
            if on:
                if pending:
                    pen.qCurveTo(*pending, (x, y))
                    pending = []
                else:
                    pen.lineTo((x, y))
            else:
                pending.append((x, y))
        if pending:
            pen.qCurveTo(*pending, pts[0][:2])
        pen.closePath()


def _notdef_glyph():
    pen = TTGlyphPen(None)
    # The usual empty-box .notdef: outer rectangle clockwise, inner hole
    # counter-clockwise.
    pen.moveTo((50, 0))
    pen.lineTo((50, 700))
    pen.lineTo((450, 700))
    pen.lineTo((450, 0))
    pen.closePath()
    pen.moveTo((100, 50))
    pen.lineTo((400, 50))
    pen.lineTo((400, 650))
    pen.lineTo((100, 650))
    pen.closePath()
    return pen.glyph()


def _logo_glyph():
    pen = TTGlyphPen(None)
    _draw_contours(pen, logo_mark.contours())
    return pen.glyph()


def build_font():
    """The font as a TTFont (TrueType flavour, no WOFF wrapping yet)."""
    builder = FontBuilder(UNITS_PER_EM, isTTF=True)
    glyph_order = [".notdef", "logo"]
    builder.setupGlyphOrder(glyph_order)
    builder.setupCharacterMap({CODEPOINT: "logo"})
    glyphs = {".notdef": _notdef_glyph(), "logo": _logo_glyph()}
    builder.setupGlyf(glyphs)
    glyf = builder.font["glyf"]
    metrics = {}
    for name in glyph_order:
        advance = logo_mark.ADVANCE if name == "logo" else 500
        metrics[name] = (advance, glyf[name].xMin)
    builder.setupHorizontalMetrics(metrics)
    builder.setupHorizontalHeader(ascent=ASCENDER, descent=DESCENDER)
    builder.setupNameTable({
        "copyright": "Copyright (c) Corvane",
        "familyName": FAMILY,
        "styleName": "Regular",
        "uniqueFontIdentifier": "Corvane:corvanes:1.0",
        "fullName": FAMILY,
        "version": "Version 1.0",
        "psName": FAMILY,
        "manufacturer": "Corvane",
    })
    builder.setupOS2(
        sTypoAscender=ASCENDER, sTypoDescender=DESCENDER, sTypoLineGap=0,
        usWinAscent=ASCENDER, usWinDescent=-DESCENDER,
        # Installable embedding: browsers that check the permission (MSHTML
        # does) refuse anything else in a web font.
        fsType=0, achVendID="CRVN", usWeightClass=400,
    )
    builder.setupPost(keepGlyphNames=True)
    builder.setupMaxp()
    head = builder.font["head"]
    head.fontRevision = 1.0
    # Fixed dates keep the committed files reproducible.
    head.created = head.modified = timestampFromString("Mon Dec  1 00:00:00 2025")
    return builder.font


def autohint(font):
    """The font run through ttfautohint as a symbol font."""
    with tempfile.TemporaryDirectory() as tmp:
        plain = os.path.join(tmp, "plain.ttf")
        hinted = os.path.join(tmp, "hinted.ttf")
        font.save(plain)
        subprocess.run(["ttfautohint", "--symbol", "--fallback-script=latn", "--no-info", plain, hinted],
                       check=True)
        with open(hinted, "rb") as f:
            hinted_font = TTFont(io.BytesIO(f.read()), recalcTimestamp=False)
    # ttfautohint stamps the current time; keep the fixed one.
    hinted_font["head"].modified = font["head"].modified
    return hinted_font


def _save(font, flavor, path):
    font.flavor = flavor
    font.save(path)
    with open(path, "rb") as f:
        data = f.read()
    hits = find_forbidden(base64.b64encode(data).decode("ascii"))
    if hits:
        os.remove(path)
        sys.exit(f"{os.path.basename(path)}: base64 text contains {hits!r}; change the mark slightly")
    return data


def main():
    font = autohint(build_font())
    woff2 = _save(font, "woff2", os.path.join(HERE, "corvanes.woff2"))
    # Read back, so the WOFF holds exactly what the WOFF2 decodes to.
    woff = _save(TTFont(os.path.join(HERE, "corvanes.woff2"), recalcTimestamp=False), "woff", os.path.join(HERE, "corvanes.woff"))
    print(f"corvanes.woff2: {len(woff2)} bytes, corvanes.woff: {len(woff)} bytes")


if __name__ == "__main__":
    main()
