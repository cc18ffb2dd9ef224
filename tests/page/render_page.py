#!/usr/bin/python3
"""Renders the built progress page in headless Chromium at the window's
600 by 400 and checks the picture: the bottom strip (#181818 around the #393939
track), the yellow bar at the width the refresh script set, and a lit logo in
the middle, and the line of text beneath the bar.

The page goes in the way the program puts it in: the statement evaluated
through eval in a blank document's body, wrapped as the window host wraps
every script; then a refresh: the bar at half way and the line's texts. Virtual time
lets the bar's transition and the logo's fill finish before the shot, so the
result does not depend on the machine's speed.

Usage: render_page.py PAGE_JS [SCREENSHOT_PNG]
Exit 0: the picture is right; 1: it is not; 77: no Chromium here (skipped).
Needs Debian's chromium and python3-pil.
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile

from PIL import Image

WIDTH, HEIGHT = 600, 400
YELLOW = (0xF1, 0xC4, 0x0F)
TRACK = (0x39, 0x39, 0x39)
STRIP = (0x18, 0x18, 0x18)
# A refresh script as the program sends it: the bar at half way, then the line.
REFRESH = ("if(document.getElementById(\"pr_bar\"))document.getElementById(\"pr_bar\")"
           ".style.width = 50 + '%';"
           "if(document.getElementById(\"pr_line\")){"
           "document.getElementById(\"pr_bytes\").textContent = \"1.7 GB of 3.4 GB\";"
           "document.getElementById(\"pr_speed\").textContent = \"24.5 MB/s\";"
           "document.getElementById(\"pr_left\").textContent = \"about 2 min left\";}")
# The strip from the bottom up: 10 px padding, the line (15 px), 6 px above it,
# the 6 px track, 10 px padding.
PADDING, LINE, GAP, TRACK_HEIGHT = 10, 15, 6, 6


def find_chromium():
    for name in ("chromium", "chromium-browser", "google-chrome"):
        path = shutil.which(name)
        if path:
            return path
    return None


def host_html(statement):
    # Script texts are handed over as JSON strings and run through eval, the
    # way the program's window host evaluates them.
    wrap = lambda s: json.dumps("(function(){" + s + ";})();")
    return f"""<!DOCTYPE html>
<html><head><meta charset="utf-8"></head><body>
<script>
window.addEventListener("load", function () {{
  eval({wrap(statement)});
  eval({wrap(REFRESH)});
}});
</script>
</body></html>
"""


def take_screenshot(chromium, statement, out_png):
    with tempfile.TemporaryDirectory() as tmp:
        page = os.path.join(tmp, "host.html")
        with open(page, "w", encoding="utf-8") as f:
            f.write(host_html(statement))
        profile = os.path.join(tmp, "profile")
        command = [
            chromium, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
            "--disable-background-networking", "--disable-component-update", "--disable-sync",
            "--hide-scrollbars", "--force-device-scale-factor=1",
            f"--user-data-dir={profile}", f"--window-size={WIDTH},{HEIGHT}",
            # 1.2 s of page time: transition done (0.5 s), logo filled (0.7 s),
            # the covering copy not started yet (3.15 s).
            "--virtual-time-budget=1200",
            f"--screenshot={out_png}", "file://" + page,
        ]
        result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                timeout=120, text=True)
        if result.returncode != 0 or not os.path.exists(out_png):
            raise RuntimeError(f"chromium failed ({result.returncode}):\n{result.stdout}")


def close(pixel, color, tolerance=6):
    return all(abs(a - b) <= tolerance for a, b in zip(pixel, color))


def check_picture(image):
    """A list of what is wrong with the screenshot (empty when it is right)."""
    problems = []
    if image.size != (WIDTH, HEIGHT):
        return [f"screenshot is {image.size}, expected {(WIDTH, HEIGHT)}"]
    px = image.convert("RGB").load()
    line_top = HEIGHT - PADDING - LINE
    track_y = line_top - GAP - TRACK_HEIGHT // 2  # middle of the track
    checks = [
        ("strip below the line", (WIDTH // 2, HEIGHT - 4), STRIP),
        ("strip between the track and the line", (WIDTH // 2, line_top - GAP // 2), STRIP),
        ("strip above the track", (WIDTH // 2, track_y - TRACK_HEIGHT // 2 - 4), STRIP),
        ("strip left of the track", (4, track_y), STRIP),
        ("bar at 25%", (WIDTH // 4, track_y), YELLOW),
        ("bar just before 50%", (10 + (WIDTH - 20) // 2 - 3, track_y), YELLOW),
        ("track at 75%", (WIDTH * 3 // 4, track_y), TRACK),
        ("track near its right end", (WIDTH - 14, track_y), TRACK),
    ]
    for what, (x, y), color in checks:
        if not close(px[x, y], color):
            problems.append(f"{what}: pixel {(x, y)} is {px[x, y]}, expected {color}")
    # The line: light text on the strip at its left (bytes, speed) and its
    # right end (time left), nothing in between.
    def lit(left, right):
        return sum(1 for x in range(left, right) for y in range(line_top, line_top + LINE)
                   if min(px[x, y]) > 128)
    if lit(10, 200) < 40:
        problems.append(f"line: only {lit(10, 200)} light pixels at its left")
    if lit(WIDTH - 120, WIDTH - 10) < 40:
        problems.append(f"line: only {lit(WIDTH - 120, WIDTH - 10)} light pixels at its right end")
    if lit(330, 440):
        problems.append("line: light pixels between the speed and the time left")
    # The logo: 39 px high in the middle of the area above the strip, filled
    # yellow by now.
    logo_box = (WIDTH // 2 - 40, HEIGHT // 2 - 40, WIDTH // 2 + 40, HEIGHT // 2 + 40)
    yellow = sum(1 for x in range(*logo_box[0::2]) for y in range(*logo_box[1::2])
                 if close(px[x, y], YELLOW, 40))
    if yellow < 300:
        problems.append(f"logo: only {yellow} yellow pixels in the middle")
    # Nothing yellow far from the logo and the bar (the picture has no such hue).
    corner = sum(1 for x in range(0, 150) for y in range(0, 150) if close(px[x, y], YELLOW, 40))
    if corner:
        problems.append(f"{corner} yellow pixels in the top-left corner")
    # The background picture shows above the strip: not a flat colour.
    sky = {px[x, 60] for x in range(0, WIDTH, 10)}
    if len(sky) < 10:
        problems.append("no background picture above the strip")
    return problems


def main(argv):
    if len(argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    chromium = find_chromium()
    if not chromium:
        print("render_page: no chromium installed, skipped")
        return 77
    with open(argv[1], encoding="ascii") as f:
        statement = f.read()
    out_png = argv[2] if len(argv) > 2 else os.path.join(tempfile.gettempdir(), "progress_page.png")
    take_screenshot(chromium, statement, out_png)
    problems = check_picture(Image.open(out_png))
    for problem in problems:
        print("render_page:", problem)
    print(f"render_page: screenshot {out_png}: {'wrong' if problems else 'as expected'}")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
