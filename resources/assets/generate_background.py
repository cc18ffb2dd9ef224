#!/usr/bin/python3
"""Paints the progress page's background, background.jpg, next to this script.

A dusk scene in the spirit of the game: a moonlit sky with drifting cloud,
layered mountain ridges in haze, a castle with lit windows on the middle ridge,
floating embers, and a foreground that sinks into the near-black of the page's
bottom strip. Everything is procedural (gradients, value noise, shapes) from a
fixed seed, so the file is reproducible; 900 by 600, baseline JPEG, 3
components.

Needs Debian's python3-numpy and python3-pil. The output is committed, so a
build never runs this. The page inlines the picture as base64 and the page
text is linked into the program, which must not contain its deployment
literals: a seed whose base64 text spells one is skipped for the next.
"""

import base64
import io
import os
import sys

import numpy as np
from PIL import Image

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))

from build_page import find_forbidden  # noqa: E402

WIDTH, HEIGHT = 900, 600
HORIZON = 330
FIRST_SEED = 1723
QUALITY = 93
GRAIN = 6.2


def value_noise(rng, width, height, cell):
    """Smooth noise in [0, 1]: a random grid of cell-sized squares, bicubic."""
    gw = max(2, width // cell + 2)
    gh = max(2, height // cell + 2)
    grid = Image.fromarray((rng.random((gh, gw)) * 255).astype(np.uint8))
    big = grid.resize((gw * cell, gh * cell), Image.BICUBIC)
    return np.asarray(big, dtype=np.float32)[:height, :width] / 255.0


def fbm(rng, width, height, cell, octaves, gain=0.5):
    total = np.zeros((height, width), np.float32)
    amplitude, norm = 1.0, 0.0
    for _ in range(octaves):
        total += amplitude * value_noise(rng, width, height, max(2, cell))
        norm += amplitude
        amplitude *= gain
        cell //= 2
    return total / norm


def ridge(rng, base, height, cell):
    """A mountain ridge line: y of the crest for every column. Ridged noise
    (folded at its middle) gives sharp peaks and rounded valleys."""
    line = fbm(rng, WIDTH, 1, cell, 7, gain=0.55)[0]
    ridged = 1 - np.abs(2 * fbm(rng, WIDTH, 1, cell // 2, 6, gain=0.5)[0] - 1)
    return base - height * (0.45 * line + 0.55 * ridged ** 2)


def blend(image, color, alpha):
    alpha = np.clip(alpha, 0, 1)[..., None]
    return image * (1 - alpha) + np.asarray(color, np.float32) * alpha


def draw_castle(img, rng, crest, ys, xs):
    """A castle on the ridge crest: curtain wall with battlements, towers with
    pointed roofs, a few lit windows."""
    cx = 690
    ground = int(crest[cx - 60:cx + 60].min()) + 10
    castle = np.zeros((HEIGHT, WIDTH), np.float32)
    windows = []
    towers = [(-54, 13, 52), (-24, 10, 34), (0, 18, 78), (28, 11, 44), (56, 15, 60)]
    for offset, half, tall in towers:
        x0, x1 = cx + offset - half, cx + offset + half
        top_y = ground - tall
        castle[top_y:HEIGHT, x0:x1] = 1
        roof = (ys >= top_y - half * 1.9) & (ys < top_y) & \
               (np.abs(xs - (cx + offset)) <= (ys - (top_y - half * 1.9)) / 1.9)
        castle[roof] = 1
        for k in range(int(rng.integers(1, 3))):
            windows.append((cx + offset + int(rng.integers(-half // 2, half // 2 + 1)),
                            top_y + 10 + 16 * k))
    castle[ground - 24:HEIGHT, cx - 56:cx + 58] = 1
    for x in range(cx - 56, cx + 58, 8):
        castle[ground - 29:ground - 24, x:x + 4] = 1
    img = blend(img, (12, 11, 18), castle * 0.96)
    light = np.zeros((HEIGHT, WIDTH), np.float32)
    for wx, wy in windows:
        light[wy:wy + 5, wx - 1:wx + 2] = 1
    halo = np.asarray(Image.fromarray((light * 255).astype(np.uint8)).resize((WIDTH // 4, HEIGHT // 4)).resize((WIDTH, HEIGHT), Image.BICUBIC), np.float32) / 255
    return blend(img, (255, 170, 60), np.maximum(light, halo * 1.8))


def paint(seed):
    rng = np.random.default_rng(seed)
    ys, xs = np.mgrid[0:HEIGHT, 0:WIDTH].astype(np.float32)

    # Sky: deep indigo above, a dusky violet band and an ember glow at the horizon.
    t = np.clip(ys / HORIZON, 0, 1)[..., None]
    top = np.array([14, 17, 38], np.float32)
    low = np.array([62, 44, 78], np.float32)
    img = top * (1 - t ** 1.6) + low * t ** 1.6
    glow_x, glow_y = 640.0, HORIZON + 10
    glow = np.exp(-(((xs - glow_x) / 260) ** 2 + ((ys - glow_y) / 95) ** 2))
    img = blend(img, (190, 86, 42), glow * 0.55)

    # Moon with a wide halo.
    mx, my, mr = 235.0, 130.0, 38.0
    dist = np.hypot(xs - mx, ys - my)
    img = blend(img, (120, 130, 170), np.exp(-((dist / 170) ** 2)) * 0.35)
    disc = np.clip((mr - dist) / 1.5, 0, 1)
    craters = fbm(rng, WIDTH, HEIGHT, 24, 4)
    img = blend(img, (226, 224, 210), disc * (0.82 + 0.18 * craters))

    # Stars, fainter toward the horizon and hidden behind the moon's light.
    stars = np.zeros((HEIGHT, WIDTH), np.float32)
    count = 420
    sx = rng.integers(0, WIDTH, count)
    sy = (rng.random(count) ** 1.7 * HORIZON).astype(int)
    stars[sy, sx] = rng.random(count) ** 2
    star_img = Image.fromarray((stars * 255).astype(np.uint8)).resize((WIDTH, HEIGHT))
    stars = np.maximum(stars, np.asarray(star_img, np.float32) / 255)
    stars *= (1 - t[..., 0]) * (dist > mr * 3)
    img = blend(img, (235, 235, 255), stars)

    # Cloud banks drifting across the sky.
    clouds = fbm(rng, WIDTH, HEIGHT, 160, 6)
    streak = np.asarray(Image.fromarray((clouds * 255).astype(np.uint8)).resize((WIDTH, HEIGHT // 3)).resize((WIDTH, HEIGHT)), np.float32) / 255
    cover = np.clip((streak - 0.48) * 3.0, 0, 1) * (ys < HORIZON + 40)
    lit = np.exp(-(((xs - glow_x) / 420) ** 2)) * t[..., 0]
    cloud_color = np.stack([40 + 90 * lit, 38 + 40 * lit, 62 + 10 * lit], -1)
    img = img * (1 - cover[..., None] * 0.8) + cloud_color * cover[..., None] * 0.8

    # Mountain ridges, far to near: lighter and bluer with distance (haze).
    layers = [
        (HORIZON + 5, 150, 220, (46, 40, 70), 0.0),
        (HORIZON + 60, 130, 170, (30, 26, 46), 0.25),
        (HORIZON + 150, 110, 120, (16, 15, 24), 0.55),
    ]
    for index, (base, height, cell, color, shade) in enumerate(layers):
        crest = ridge(rng, base, height, cell)
        mass = np.clip(ys - crest[None, :], 0, 1)
        texture = fbm(rng, WIDTH, HEIGHT, 40, 5)
        rock = np.asarray(color, np.float32) * (0.75 + 0.5 * texture[..., None])
        # The side facing the glow catches a little light.
        rim = np.exp(-((ys - crest[None, :]) / 6) ** 2) * np.exp(-(((xs - glow_x) / 300) ** 2))
        rock = rock + np.array([80, 40, 20], np.float32) * rim[..., None] * (1 - shade)
        img = img * (1 - mass[..., None]) + rock * mass[..., None]
        # Mist pooled in the valley in front of this ridge.
        mist = fbm(rng, WIDTH, HEIGHT, 120, 4)
        band = np.exp(-(((ys - base - 25) / 38) ** 2)) * (0.25 + 0.5 * mist)
        img = blend(img, (70, 62, 96), band * (0.55 - 0.15 * index))
        if index == 1:
            img = draw_castle(img, rng, crest, ys, xs)

    # Foreground slope with grass-like texture.
    near = ridge(rng, HEIGHT - 40, 70, 300)
    slope = np.clip(ys - near[None, :], 0, 1)
    grass = fbm(rng, WIDTH, HEIGHT, 8, 3)
    img = img * (1 - slope[..., None]) + np.stack([14 + 10 * grass, 13 + 9 * grass, 18 + 8 * grass], -1) * slope[..., None]

    # Embers rising from the valley.
    embers = np.zeros((HEIGHT, WIDTH), np.float32)
    count = 90
    ex = rng.normal(glow_x, 180, count).clip(0, WIDTH - 1).astype(int)
    ey = rng.uniform(HORIZON - 120, HEIGHT - 60, count).astype(int)
    embers[ey, ex] = rng.uniform(0.4, 1.0, count)
    spark = np.asarray(Image.fromarray((embers * 255).astype(np.uint8)).resize((WIDTH // 3, HEIGHT // 3)).resize((WIDTH, HEIGHT), Image.BICUBIC), np.float32) / 255
    img = blend(img, (255, 140, 40), np.maximum(embers, spark * 2.5))

    # Darken toward the bottom into the page's #181818 strip, and vignette.
    fade = np.clip((ys - 250) / (HEIGHT - 250), 0, 1) ** 1.3
    img = img * (1 - 0.82 * fade[..., None]) + np.array([18, 18, 20], np.float32) * 0.82 * fade[..., None] * 0.4
    vignette = 1 - 0.45 * (((xs - WIDTH / 2) / (WIDTH / 2)) ** 2 + ((ys - HEIGHT * 0.4) / HEIGHT) ** 2)
    img *= np.clip(vignette, 0.35, 1)[..., None]

    # Film grain: gives the picture texture (and its weight).
    img += rng.normal(0, GRAIN, img.shape).astype(np.float32)
    return Image.fromarray(np.clip(img, 0, 255).astype(np.uint8), "RGB")


def encode(image):
    out = io.BytesIO()
    image.save(out, "JPEG", quality=QUALITY, progressive=False, optimize=False, subsampling=2)
    return out.getvalue()


def main():
    for seed in range(FIRST_SEED, FIRST_SEED + 200):
        data = encode(paint(seed))
        hits = find_forbidden(base64.b64encode(data).decode("ascii"))
        if not hits:
            break
        print(f"seed {seed}: base64 text contains {hits!r}, trying the next seed")
    else:
        sys.exit("no seed gave a clean picture")
    with open(os.path.join(HERE, "background.jpg"), "wb") as f:
        f.write(data)
    print(f"background.jpg: seed {seed}, {len(data)} bytes")


if __name__ == "__main__":
    main()
