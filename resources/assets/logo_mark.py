"""The Corvane logo mark: a crowned shield with a bold "C" and a gem inside.

The mark is described once, in font units (1000 per em, baseline at y = 0,
ascender 850, descender -150), as TrueType contours: lists of (x, y, on_curve)
points. Consecutive off-curve points form a quadratic B-spline, so smooth parts
are given as a control polygon and corners as on-curve points. The font
generator stores these contours as the glyph; the icon generator rasterises
the same contours, so the shell icon and the page logo are one mark.

Contour direction follows TrueType: filled areas clockwise, holes
counter-clockwise (y pointing up). The pieces never overlap, so any fill rule
and a painter's-order rasteriser give the same picture.
"""

import math

ADVANCE = 1061
CENTER_X = ADVANCE // 2


def _shield_outline(half_width, top, bottom, shoulder, crown, crown_dip, samples):
    """Clockwise shield: crown points on top, straight sides, curved flanks
    meeting in a point at the bottom."""
    cx = CENTER_X
    points = []
    # Top edge from the left corner to the right corner, through a raised
    # centre spike; the edges between the spikes sag like a crown band.
    left = (cx - half_width, top + shoulder)
    spike = (cx, top + crown)
    right = (cx + half_width, top + shoulder)
    points.append((left[0], left[1], True))
    points.append((cx - half_width * 0.5, top - crown_dip, False))
    points.append((spike[0] - half_width * 0.12, top + crown * 0.35, True))
    points.append((spike[0], spike[1], True))
    points.append((spike[0] + half_width * 0.12, top + crown * 0.35, True))
    points.append((cx + half_width * 0.5, top - crown_dip, False))
    points.append((right[0], right[1], True))
    # Right side: a straight drop, then a flank that curves into the point.
    side_end = top - (top - bottom) * 0.32
    points.append((cx + half_width, side_end, True))
    flank = []
    for i in range(1, samples):
        t = i / samples
        # The flank bulges outward near the top and runs straight into the tip.
        x = cx + half_width * (1 - t ** 1.7) ** 0.8
        y = side_end - (side_end - bottom) * t
        flank.append((round(x), round(y), False))
    points.extend(flank)
    points.append((cx, bottom, True))
    # Left flank mirrors the right one.
    points.extend((2 * cx - x, y, False) for x, y, _ in reversed(flank))
    points.append((cx - half_width, side_end, True))
    return [(round(x), round(y), on) for x, y, on in points]


def _reverse(contour):
    return list(reversed(contour))


def _letter_c(cy, outer, inner, opening_deg, samples):
    """Clockwise bold "C": a ring segment open to the right, with terminals cut
    on a slant so the letter reads at small sizes."""
    cx = CENTER_X
    start = math.radians(opening_deg)
    end = math.radians(360 - opening_deg)
    points = []
    for i in range(samples + 1):
        a = start + (end - start) * i / samples
        on = i in (0, samples)
        points.append((cx + outer * math.cos(a), cy + outer * math.sin(a), on))
    slant = math.radians(9)
    for i in range(samples + 1):
        a = end + slant - (end - start + 2 * slant) * i / samples
        on = i in (0, samples)
        points.append((cx + inner * math.cos(a), cy + inner * math.sin(a), on))
    return [(round(x), round(y), on) for x, y, on in points]


def _gem(cx, cy, half_w, half_h):
    """Clockwise diamond with a flattened top, the crest's jewel."""
    return [
        (cx - half_w * 0.45, cy + half_h, True),
        (cx + half_w * 0.45, cy + half_h, True),
        (cx + half_w, cy + half_h * 0.35, True),
        (cx, cy - half_h, True),
        (cx - half_w, cy + half_h * 0.35, True),
    ]


def _signed_area(contour):
    area = 0.0
    for i, (x0, y0, _) in enumerate(contour):
        x1, y1, _ = contour[(i + 1) % len(contour)]
        area += x0 * y1 - x1 * y0
    return area / 2


def _orient(contour, clockwise):
    """Returns the contour running in the wanted direction (y up)."""
    is_clockwise = _signed_area(contour) < 0
    return contour if is_clockwise == clockwise else _reverse(contour)


def contours():
    """The logo mark as TrueType contours in font units."""
    outer = _shield_outline(half_width=400, top=742, bottom=-140, shoulder=62,
                            crown=100, crown_dip=20, samples=10)
    inner = _shield_outline(half_width=330, top=672, bottom=-38, shoulder=50,
                            crown=80, crown_dip=16, samples=10)
    letter = _letter_c(cy=395, outer=238, inner=116, opening_deg=40, samples=12)
    gem = _gem(CENTER_X + 22, 395, 60, 68)
    return [
        _orient(outer, clockwise=True),
        _orient(inner, clockwise=False),
        _orient(letter, clockwise=True),
        _orient([(round(x), round(y), on) for x, y, on in gem], clockwise=True),
    ]


def flatten(contour, steps=12):
    """Turns a TrueType contour into a polygon (list of (x, y)) for rasterising:
    implied on-curve midpoints between consecutive off-curve points, each
    quadratic segment sampled in steps."""
    n = len(contour)
    # Start at an on-curve point; every contour here has one.
    start = next(i for i, p in enumerate(contour) if p[2])
    pts = contour[start:] + contour[:start]
    polygon = [(pts[0][0], pts[0][1])]
    current = (pts[0][0], pts[0][1])
    i = 1
    while i <= n:
        x, y, on = pts[i % n]
        if on:
            current = (x, y)
            polygon.append(current)
            i += 1
            continue
        control = (x, y)
        nx, ny, non = pts[(i + 1) % n]
        end = (nx, ny) if non else ((x + nx) / 2, (y + ny) / 2)
        for s in range(1, steps + 1):
            t = s / steps
            px = (1 - t) ** 2 * current[0] + 2 * (1 - t) * t * control[0] + t * t * end[0]
            py = (1 - t) ** 2 * current[1] + 2 * (1 - t) * t * control[1] + t * t * end[1]
            polygon.append((px, py))
        current = end
        i += 2 if non else 1
    return polygon
