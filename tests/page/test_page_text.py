#!/usr/bin/python3
"""Checks the built progress page text, its inlined assets, the icon and the
application manifest, and the page generator's own rules.

Usage: test_page_text.py BUILD_GENERATED_DIR SOURCE_ROOT [unittest options]
Needs python3-fonttools, python3-brotli and python3-pil.
"""

import base64
import io
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ElementTree
from html.parser import HTMLParser

from fontTools.ttLib import TTFont
from PIL import Image

GENERATED_DIR = SOURCE_ROOT = None
PREFIX = 'document.body.innerHTML = "'
SUFFIX = '";'
FORBIDDEN = ("https://updates.example.org/", "production/", "config.xml", "list.xml",
             "updater", "updater_new", ".old.tmp", "CVT", "runas", "client64")


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def decode_js_string(text, start):
    """Decodes the double-quoted JavaScript string literal whose body begins
    at text[start]; returns (value, index of the closing quote)."""
    out = []
    simple = {"n": "\n", "r": "\r", "t": "\t", "b": "\b", "f": "\f", "v": "\v", "0": "\0"}
    i = start
    while True:
        ch = text[i]
        if ch == '"':
            # \u escapes of a surrogate pair make one character.
            value = "".join(out).encode("utf-16-le", "surrogatepass").decode("utf-16-le")
            return value, i
        if ch in "\r\n":
            raise ValueError(f"raw line break at {i}")
        if ch != "\\":
            out.append(ch)
            i += 1
            continue
        nxt = text[i + 1]
        if nxt == "x":
            out.append(chr(int(text[i + 2:i + 4], 16)))
            i += 4
        elif nxt == "u":
            out.append(chr(int(text[i + 2:i + 6], 16)))
            i += 6
        else:
            out.append(simple.get(nxt, nxt))
            i += 2


class Node:
    def __init__(self, tag, attrs, parent=None):
        self.tag, self.attrs, self.parent = tag, dict(attrs), parent
        self.children = []  # Node or text

    def elements(self):
        return [c for c in self.children if isinstance(c, Node)]

    def text(self):
        return "".join(c for c in self.children if isinstance(c, str))


class TreeBuilder(HTMLParser):
    """Builds an element tree the way innerHTML would see the fragment;
    character references are decoded."""

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.root = Node("#fragment", {})
        self.current = self.root

    def handle_starttag(self, tag, attrs):
        node = Node(tag, attrs, self.current)
        self.current.children.append(node)
        self.current = node

    def handle_endtag(self, tag):
        if self.current.tag != tag:
            raise AssertionError(f"</{tag}> closes <{self.current.tag}>")
        self.current = self.current.parent

    def handle_data(self, data):
        self.current.children.append(data)


def parse_css(text):
    """[(prelude, body)] for the top-level rules; body is the declaration
    text, or for @keyframes the list of its inner rules."""
    rules, i = [], 0
    while i < len(text):
        brace = text.index("{", i)
        prelude = text[i:brace].strip()
        depth, j = 1, brace + 1
        while depth:
            depth += {"{": 1, "}": -1}.get(text[j], 0)
            j += 1
        body = text[brace + 1:j - 1]
        rules.append((prelude, parse_css(body) if prelude.startswith("@keyframes") else body))
        i = j
    return rules


def declarations(body):
    """Declaration text to an ordered dict; values may hold ';' inside url()."""
    result, depth, start = {}, 0, 0
    for k, ch in enumerate(body + ";"):
        depth += {"(": 1, ")": -1}.get(ch, 0)
        if ch == ";" and depth == 0:
            part = body[start:k].strip()
            start = k + 1
            if part:
                name, value = part.split(":", 1)
                result[name.strip()] = value.strip()
    return result


# Every rule of the page's style sheet, in order; None stands for a value
# checked separately (the data URLs).
EXPECTED_RULES = [
    ("@font-face", {"font-family": '"corvanes"', "src": None,
                    "font-weight": "normal", "font-style": "normal"}),
    ("html,body", {"padding": "0", "margin": "0"}),
    ("body", {"font-size": "13px", "background-position": "center center",
              "background-size": "cover", "background-image": None}),
    (".logo", {"position": "relative", "font-family": '"corvanes"', "font-size": "3em",
               "color": "black"}),
    (".logo:after", {"position": "absolute", "left": "0", "top": "0", "color": "#f1c40f",
                     "content": '"\\e800"', "overflow": "hidden", "height": "0",
                     "animation": "logo 3.5s infinite"}),
    (".logo:before", {"position": "absolute", "left": "0", "top": "0", "height": "0",
                      "color": "black", "z-index": "1", "overflow": "hidden",
                      "content": '"\\e800"', "animation": "logo-reverse 3.5s infinite",
                      "text-shadow": "0.175px 0 0 black,-0.175px 0 0 black,"
                                     "0 0.175px 0 black,0 -0.175px 0 black"}),
    (".container", {"position": "relative", "display": "flex", "align-items": "center",
                    "justify-content": "center", "width": "100vw", "height": "100vh",
                    "background": "linear-gradient(transparent,#181818 90%)"}),
    (".content", {"position": "absolute", "bottom": "0", "left": "0", "width": "100%",
                  "box-sizing": "border-box", "padding": "10px", "color": "#fff",
                  "background": "#181818"}),
    (".progress", {"position": "relative", "width": "100%", "height": "6px",
                   "background": "#393939", "overflow": "hidden"}),
    (".progress__bar", {"position": "absolute", "top": "0", "height": "100%",
                        "background": "#f1c40f", "transition": "all 0.5s"}),
    (".progress__line", {"display": "flex", "margin-top": "6px", "height": "15px",
                         "line-height": "15px", "font-family": "sans-serif",
                         "font-variant-numeric": "tabular-nums", "white-space": "nowrap"}),
    (".progress__speed", {"margin-left": "2em"}),
    (".progress__left", {"margin-left": "auto"}),
    ("@keyframes logo", [("0%", "height:0"), ("20%", "height:100%"), ("100%", "height:100%")]),
    ("@keyframes logo-reverse", [("0%", "height:0"), ("90%", "height:0"), ("100%", "height:100%")]),
]


class PageText(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.raw = read_bytes(os.path.join(GENERATED_DIR, "progress_page.js"))
        cls.statement = cls.raw.decode("ascii")
        cls.html, cls.end = decode_js_string(cls.statement, len(PREFIX))
        builder = TreeBuilder()
        builder.feed(cls.html)
        builder.close()
        cls.fragment = builder.root
        cls.style = cls.fragment.elements()[0].text()
        cls.rules = parse_css(cls.style)

    def test_is_one_statement_of_plain_ascii(self):
        self.assertTrue(self.statement.startswith(PREFIX))
        self.assertTrue(self.statement.endswith(SUFFIX))
        self.assertEqual(self.end, len(self.statement) - len(SUFFIX), "string ends before the end")
        self.assertTrue(self.raw.isascii())
        for byte, name in ((b"\n", "LF"), (b"\r", "CR"), (b"\0", "NUL")):
            self.assertNotIn(byte, self.raw, name)
        self.assertIn('id=\\"pr_bar\\"', self.statement)
        self.assertNotIn("</", self.statement, "a closing tag would end an HTML script element")

    def test_resource_file_is_text_and_one_zero_byte(self):
        self.assertEqual(read_bytes(os.path.join(GENERATED_DIR, "progress_page.bin")), self.raw + b"\0")

    def test_holds_no_deployment_literal(self):
        for literal in FORBIDDEN:
            for form in (literal.encode(), literal.encode("utf-16-le")):
                self.assertNotIn(form, self.raw, literal)

    def test_a_javascript_engine_reads_the_same_string(self):
        node = shutil.which("node") or shutil.which("nodejs")
        if not node:
            self.skipTest("no node here")
        # The host's wrapping, a stand-in body, and the result printed as JSON.
        program = ("const document={body:{}};eval(" + json.dumps("(function(){" + self.statement + ";})();")
                   + ");process.stdout.write(JSON.stringify(document.body.innerHTML));")
        result = subprocess.run([node, "-"], input=program, capture_output=True, text=True, check=True)
        self.assertEqual(json.loads(result.stdout), self.html)

    def test_style_markup_and_script_in_that_order(self):
        tops = self.fragment.elements()
        self.assertEqual([(e.tag, e.attrs.get("class")) for e in tops],
                         [("style", None), ("div", "container"), ("script", None)])
        self.assertEqual(self.fragment.text(), "", "text between the top-level elements")

    def test_markup(self):
        container = self.fragment.elements()[1]
        logo, content = container.elements()
        self.assertEqual((logo.tag, logo.attrs), ("div", {"class": "logo"}))
        self.assertEqual(logo.children, ["\ue800"])
        self.assertIn("&#xe800;", self.html)
        self.assertEqual((content.tag, content.attrs), ("div", {"class": "content"}))
        progress, line = content.elements()
        self.assertEqual((progress.tag, progress.attrs), ("div", {"class": "progress"}))
        # Beneath the bar, the line the updater fills: three empty spans.
        self.assertEqual((line.tag, line.attrs), ("div", {"id": "pr_line", "class": "progress__line"}))
        self.assertEqual([(span.tag, span.attrs, span.children) for span in line.children],
                         [("span", {"id": "pr_bytes"}, []),
                          ("span", {"id": "pr_speed", "class": "progress__speed"}, []),
                          ("span", {"id": "pr_left", "class": "progress__left"}, [])])
        self.assertEqual(len(progress.children), 2)
        self.assertEqual(progress.children[0], " ", "one space before the bar")
        bar = progress.children[1]
        self.assertEqual((bar.tag, bar.attrs, bar.children),
                         ("div", {"id": "pr_bar", "class": "progress__bar", "style": "width: 0%"}, []))
        self.assertEqual(container.text(), "")
        self.assertEqual(content.text(), "")

    def test_script_defines_update_progress(self):
        script = self.fragment.elements()[2].text()
        self.assertRegex(script, r'^function UpdateProgress\(state\) ?\{\s*document\.getElementById\("pr_bar"\)'
                                 r'\.style\.width ?= ?state ?\+ ?"%";?\s*\}$')

    def test_style_rules(self):
        self.assertEqual([p for p, _ in self.rules], [p for p, _ in EXPECTED_RULES])
        for (prelude, body), (_, expected) in zip(self.rules, EXPECTED_RULES):
            with self.subTest(rule=prelude):
                if isinstance(expected, list):
                    self.assertEqual([(k, b.strip()) for k, b in body], expected)
                    continue
                found = declarations(body)
                self.assertEqual(list(found), list(expected), "properties and their order")
                for name, value in expected.items():
                    if value is not None:
                        self.assertEqual(found[name], value, name)

    def rule(self, prelude):
        return declarations(dict(self.rules)[prelude])

    def test_font_face_sources_are_the_committed_fonts(self):
        src = self.rule("@font-face")["src"]
        match = re.fullmatch(r'url\(data:font/woff2;charset=utf-8;base64,([A-Za-z0-9+/=]+)\) format\("woff2"\),'
                             r'url\(data:font/woff;base64,([A-Za-z0-9+/=]+)\) format\("woff"\)', src)
        self.assertIsNotNone(match, src[:120])
        assets = os.path.join(SOURCE_ROOT, "resources", "assets")
        self.assertEqual(base64.b64decode(match.group(1), validate=True),
                         read_bytes(os.path.join(assets, "corvanes.woff2")))
        self.assertEqual(base64.b64decode(match.group(2), validate=True),
                         read_bytes(os.path.join(assets, "corvanes.woff")))

    def test_background_is_the_committed_picture(self):
        match = re.fullmatch(r"url\(data:image/jpeg;base64,([A-Za-z0-9+/=]+)\)",
                             self.rule("body")["background-image"])
        self.assertIsNotNone(match)
        self.assertEqual(base64.b64decode(match.group(1), validate=True),
                         read_bytes(os.path.join(SOURCE_ROOT, "resources", "assets", "background.jpg")))


class Assets(unittest.TestCase):
    def asset(self, name):
        return read_bytes(os.path.join(SOURCE_ROOT, "resources", "assets", name))

    def test_fonts_hold_only_the_logo_mark(self):
        outlines = {}
        for name, signature in (("corvanes.woff2", b"wOF2"), ("corvanes.woff", b"wOFF")):
            with self.subTest(font=name):
                data = self.asset(name)
                magic, flavor, length = struct.unpack_from(">4sII", data)
                self.assertEqual((magic, flavor, length), (signature, 0x00010000, len(data)),
                                 "signature, TrueType flavour, length")
                font = TTFont(io.BytesIO(data))
                self.assertIn("glyf", font)
                self.assertNotIn("CFF ", font)
                self.assertEqual(font.getGlyphOrder(), [".notdef", "logo"])
                for table in font["cmap"].tables:
                    self.assertEqual(table.cmap, {0xE800: "logo"}, (table.platformID, table.platEncID))
                self.assertEqual(font["head"].unitsPerEm, 1000)
                self.assertEqual(font["hmtx"]["logo"][0], 1061)
                self.assertEqual((font["hhea"].ascent, font["hhea"].descent), (850, -150))
                self.assertEqual((font["OS/2"].sTypoAscender, font["OS/2"].sTypoDescender), (850, -150))
                self.assertEqual(font["OS/2"].fsType, 0, "installable embedding")
                self.assertEqual(font["name"].getDebugName(1), "corvanes")
                glyph = font["glyf"]["logo"]
                self.assertGreater(glyph.numberOfContours, 0)
                coords, ends, _ = glyph.getCoordinates(font["glyf"])
                outlines[name] = (list(coords), ends)
                self.assertGreaterEqual(min(y for _, y in coords), -150)
                self.assertLessEqual(max(y for _, y in coords), 850)
                self.assertLessEqual(max(x for x, _ in coords), 1061)
        self.assertEqual(outlines["corvanes.woff2"], outlines["corvanes.woff"], "the same font")

    def test_background_is_a_baseline_jpeg_that_darkens_downward(self):
        data = self.asset("background.jpg")
        self.assertEqual(data[:2], b"\xff\xd8")
        self.assertEqual(data[-2:], b"\xff\xd9")
        frames, i = [], 2
        while i < len(data):
            self.assertEqual(data[i], 0xFF, f"marker at {i}")
            marker = data[i + 1]
            if marker == 0xDA:  # start of scan: entropy-coded data follows
                break
            size = struct.unpack_from(">H", data, i + 2)[0]
            if 0xC0 <= marker <= 0xCF and marker not in (0xC4, 0xC8, 0xCC):
                precision, height, width, components = struct.unpack_from(">BHHB", data, i + 4)
                frames.append((marker, precision, width, height, components))
            i += 2 + size
        self.assertEqual(frames, [(0xC0, 8, 900, 600, 3)], "one baseline frame, 900x600, 3 components")
        image = Image.open(io.BytesIO(data))
        image.load()
        self.assertEqual((image.size, image.mode), ((900, 600), "RGB"))
        grey = image.convert("L")
        band = lambda top: sum(grey.crop((0, top, 900, top + 60)).getdata()) / (900 * 60)
        top_half = sum(band(y) for y in range(0, 300, 60)) / 5
        self.assertLess(band(540), top_half * 0.5, "the bottom is much darker than the top half")
        self.assertLess(band(540), 20)

    def test_icon_is_a_yellow_mark_on_near_black(self):
        data = self.asset("icon.png")
        self.assertEqual(data[:8], b"\x89PNG\r\n\x1a\n")
        self.assertEqual(data[12:16], b"IHDR")
        self.assertEqual(struct.unpack_from(">II", data, 16), (256, 256))
        image = Image.open(io.BytesIO(data)).convert("RGB")
        colors = dict((c, n) for n, c in image.getcolors(1 << 16))
        self.assertGreater(colors.get((0xF1, 0xC4, 0x0F), 0), 5000, "yellow mark")
        background = image.getpixel((0, 0))
        self.assertLess(max(background), 40, "near-black square")
        self.assertGreater(colors[background], 256 * 256 // 2)
        self.assertEqual(image.getpixel((128, 128 - 100)), (0xF1, 0xC4, 0x0F), "mark's top band")

    def test_manifest_requests_administrator_rights(self):
        path = os.path.join(SOURCE_ROOT, "resources", "updater.manifest")
        data = read_bytes(path)
        root = ElementTree.fromstring(data)
        levels = root.findall(".//{urn:schemas-microsoft-com:asm.v3}requestedExecutionLevel")
        self.assertEqual([e.attrib for e in levels], [{"level": "requireAdministrator", "uiAccess": "false"}])
        for literal in FORBIDDEN:  # the manifest is linked into the program too
            self.assertNotIn(literal.encode(), data)


class Generator(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        sys.path.insert(0, os.path.join(SOURCE_ROOT, "resources"))
        import build_page
        cls.build_page = build_page

    def run_generator(self, page_css, asset_bytes, *extra):
        with tempfile.TemporaryDirectory() as tmp:
            page, assets, out = (os.path.join(tmp, d) for d in ("page", "assets", "out"))
            os.makedirs(page)
            os.makedirs(assets)
            for name, text in (("page.css", page_css), ("page.html", '<div id="pr_bar">\n</div>\n'),
                               ("page.js", "// note\nfunction f() {}\n")):
                with open(os.path.join(page, name), "w") as f:
                    f.write(text)
            with open(os.path.join(assets, "a.bin"), "wb") as f:
                f.write(asset_bytes)
            result = subprocess.run([sys.executable, os.path.join(SOURCE_ROOT, "resources", "build_page.py"),
                                     page, assets, out, *extra], capture_output=True, text=True)
            written = sorted(os.listdir(out)) if os.path.isdir(out) else []
            js = read_bytes(os.path.join(out, "progress_page.js")).decode() if written else None
            return result, written, js

    def test_escapes_for_a_double_quoted_string(self):
        cases = [
            ('a"b', 'a\\"b'),
            ("a\\b", "a\\\\b"),
            ("line\nnext\r", "line\\nnext\\r"),
            ("</script>", "<\\/script>"),
            ("<!-- x", "\\x3c!-- x"),
            ("\u00e9\ue800", "\\u00e9\\ue800"),
            ("\U0001F600", "\\ud83d\\ude00"),
            ("\x01\x7f", "\\x01\\x7f"),
        ]
        for text, escaped in cases:
            with self.subTest(text=text):
                self.assertEqual(self.build_page.js_string_body(text), escaped)
                self.assertEqual(decode_js_string(escaped + '"', 0)[0], text)

    def test_cpp_source_keeps_every_byte(self):
        statement = 'document.body.innerHTML = "a\\"b??=c\\\\d";' * 20
        source = self.build_page.cpp_source(statement)
        pieces = re.findall(r'^    "(.*)";?$', source, flags=re.M)
        self.assertGreater(len(pieces), 1, "split into several literals")
        unescaped = "".join(re.sub(r"\\(.)", r"\1", p) for p in pieces)
        self.assertEqual(unescaped, statement)
        self.assertNotIn("??=", source, "no trigraph")

    def test_writes_the_statement_and_inlines_assets(self):
        result, written, js = self.run_generator("body {\n  x: url(@base64:a.bin@);\n}\n", b"\x00\x01")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(written, ["progress_page.bin", "progress_page.cpp", "progress_page.js"])
        self.assertEqual(js, 'document.body.innerHTML = "<style>body{x:url(AAE=)}<\\/style>'
                             '<div id=\\"pr_bar\\"><\\/div><script>function f() {}<\\/script>";')

    def test_fails_loudly_on_a_deployment_literal(self):
        asset = base64.b64decode("aCVT")  # three bytes whose base64 text is "aCVT"
        cases = [
            ("an asset whose base64 spells CVT", "x{y:@base64:a.bin@}", asset, ()),
            ("a configured literal in the text", "x{y:z-mirror}", b"", ("--forbid=mirror",)),
            ("a missing asset", "x{y:@base64:none.bin@}", b"", ()),
        ]
        for what, css, data, extra in cases:
            with self.subTest(what):
                result, written, _ = self.run_generator(css, data, *extra)
                self.assertNotEqual(result.returncode, 0)
                self.assertEqual(written, [], "nothing written")
                self.assertIn("build_page", result.stderr)


def main():
    global GENERATED_DIR, SOURCE_ROOT
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    GENERATED_DIR, SOURCE_ROOT = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0], *sys.argv[3:]], verbosity=2)


if __name__ == "__main__":
    main()
