#!/usr/bin/env python3
"""Builds the progress page script from resources/page and resources/assets.

The result is one statement, document.body.innerHTML = "<string>"; whose
string holds the style element, the markup and the script element. The
program evaluates it in the blank window document. Written files:

  progress_page.js   the statement, nothing after it
  progress_page.bin  the statement and one zero byte (the Windows resource:
                     the program reads the locked resource as a C string)
  progress_page.cpp  extern const char UpdaterProgressPage[] (other builds)

Usage: build_page.py PAGE_DIR ASSETS_DIR OUT_DIR [--forbid TEXT]...

The page text is linked into the program, whose deployment literals must never
appear in plain form; base64 of binary assets can spell one of them by chance,
so the build fails when the final text contains any of them (narrow or
UTF-16LE). Python standard library only: it runs on every build machine.
"""

import argparse
import base64
import os
import re
import sys

# The default deployment literals; the build adds the configured values.
DEFAULT_FORBIDDEN = (
    "https://updates.example.org/",
    "production/",
    "config.xml",
    "list.xml",
    "updater",
    "updater_new",
    ".old.tmp",
    "CVT",
    "runas",
    "client64",
)

ASSET_PATTERN = re.compile(r"@base64:([A-Za-z0-9_.-]+)@")
STATEMENT_PREFIX = 'document.body.innerHTML = "'
STATEMENT_SUFFIX = '";'


def find_forbidden(text, extra=()):
    """The forbidden literals found in text, as narrow or UTF-16LE bytes."""
    data = text.encode("latin-1") if isinstance(text, str) else bytes(text)
    hits = []
    for literal in dict.fromkeys((*DEFAULT_FORBIDDEN, *extra)):
        if not literal:
            continue
        if literal.encode("utf-8") in data or literal.encode("utf-16-le") in data:
            hits.append(literal)
    return hits


def join_lines(text):
    """Drops every line break with the indentation after it and the blanks
    before it: sources stay readable, and a space written inside a line (the
    one before the bar) survives."""
    return re.sub(r"[ \t]*\r?\n[ \t]*", "", text).strip()


def minify_css(text):
    text = re.sub(r"/\*.*?\*/", "", text, flags=re.S)
    text = join_lines(text)
    text = re.sub(r"\s*([{};,])\s*", r"\1", text)
    text = re.sub(r":\s+", ":", text)
    return text.replace(";}", "}")


def strip_html_comments(text):
    return re.sub(r"<!--.*?-->", "", text, flags=re.S)


def strip_js_comments(text):
    # Line comments only; the page script has no strings holding "//".
    return re.sub(r"^\s*//[^\n]*\n", "", text, flags=re.M)


def inline_assets(text, assets_dir, used):
    def replace(match):
        name = match.group(1)
        path = os.path.join(assets_dir, name)
        try:
            with open(path, "rb") as f:
                data = f.read()
        except OSError as error:
            raise SystemExit(f"build_page: asset {name}: {error.strerror}")
        used.append(name)
        return base64.b64encode(data).decode("ascii")

    return ASSET_PATTERN.sub(replace, text)


def js_string_body(text):
    """Escapes text for a double-quoted JavaScript string literal: ASCII only,
    no line breaks. "</" and "<!--" are broken up as well, so the statement
    stays harmless should it ever sit inside an HTML script element."""
    out = []
    for ch in text:
        code = ord(ch)
        if ch == "\\":
            out.append("\\\\")
        elif ch == '"':
            out.append('\\"')
        elif ch == "\n":
            out.append("\\n")
        elif ch == "\r":
            out.append("\\r")
        elif ch == "\t":
            out.append("\\t")
        elif code < 0x20 or code == 0x7F:
            out.append(f"\\x{code:02x}")
        elif code > 0x7E:
            if code > 0xFFFF:
                code -= 0x10000
                out.append(f"\\u{0xD800 + (code >> 10):04x}\\u{0xDC00 + (code & 0x3FF):04x}")
            else:
                out.append(f"\\u{code:04x}")
        else:
            out.append(ch)
    body = "".join(out)
    return body.replace("</", "<\\/").replace("<!--", "\\x3c!--")


def build_statement(page_dir, assets_dir):
    """The page statement, and the asset file names it inlined."""
    def read(name):
        with open(os.path.join(page_dir, name), encoding="utf-8") as f:
            return f.read()

    used = []
    css = inline_assets(minify_css(read("page.css")), assets_dir, used)
    markup = join_lines(strip_html_comments(read("page.html")))
    script = join_lines(strip_js_comments(read("page.js")))
    html = f"<style>{css}</style>{markup}<script>{script}</script>"
    return STATEMENT_PREFIX + js_string_body(html) + STATEMENT_SUFFIX, used


def check_statement(statement, forbidden):
    problems = []
    if not statement.isascii():
        problems.append("not ASCII")
    if "\n" in statement or "\r" in statement:
        problems.append("holds a line break")
    hits = find_forbidden(statement, forbidden)
    if hits:
        problems.append("contains deployment literal(s) " + ", ".join(repr(h) for h in hits)
                        + " (regenerate the asset whose base64 spells it)")
    return problems


def cpp_source(statement):
    """A C++ definition of the NUL-terminated text, as adjacent narrow string
    literals of bounded length (any compiler's literal limits stay far away)."""
    lines = [
        "// Generated by resources/build_page.py from resources/page and resources/assets.",
        "extern const char UpdaterProgressPage[];",
        "extern const char UpdaterProgressPage[] =",
    ]
    chunk = 96
    for start in range(0, len(statement), chunk):
        piece = statement[start:start + chunk]
        # "?" is escaped so no trigraph can form; only \ and " need it otherwise.
        piece = piece.replace("\\", "\\\\").replace('"', '\\"').replace("?", "\\?")
        lines.append(f'    "{piece}"')
    lines[-1] += ";"
    return "\n".join(lines) + "\n"


def write_file(path, data):
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


def main(argv=None):
    parser = argparse.ArgumentParser(description="Builds the progress page script.")
    parser.add_argument("page_dir")
    parser.add_argument("assets_dir")
    parser.add_argument("out_dir")
    parser.add_argument("--forbid", action="append", default=[],
                        help="a further literal the page text must not contain")
    args = parser.parse_args(argv)

    statement, _ = build_statement(args.page_dir, args.assets_dir)
    problems = check_statement(statement, args.forbid)
    if problems:
        for problem in problems:
            print(f"build_page: error: the progress page text {problem}", file=sys.stderr)
        return 1

    os.makedirs(args.out_dir, exist_ok=True)
    text = statement.encode("ascii")
    write_file(os.path.join(args.out_dir, "progress_page.js"), text)
    write_file(os.path.join(args.out_dir, "progress_page.bin"), text + b"\0")
    write_file(os.path.join(args.out_dir, "progress_page.cpp"), cpp_source(statement).encode("ascii"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
