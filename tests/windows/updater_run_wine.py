#!/usr/bin/env python3
"""Whole runs of the Windows updater under Wine against a loopback HTTP server.

The updater under test was built with the server root http://127.0.0.1:PORT/.
Each case lays out a release on the Linux side, an install folder with the test
client in it, runs the updater there through the Wine wrapper, and checks the
folder, the requests the server saw and the record the client left.
"""
import argparse
import hashlib
import http.server
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import traceback
import urllib.parse

ARGS = None


class Server:
    """Python's file server on 127.0.0.1, recording every path asked for."""

    def __init__(self, root, port, delay_s=0.0, ranges=False, slow=()):
        """slow: paths whose body is sent in two halves a second apart."""
        self.paths = []
        self.range_bytes = 0
        server = self

        class Handler(http.server.SimpleHTTPRequestHandler):
            def __init__(self, *a, **kw):
                super().__init__(*a, directory=root, **kw)

            def translate_path(self, path):
                # Release names are the manifest's bytes, not always UTF-8: the
                # file is looked up under exactly the bytes the URL carries.
                raw = urllib.parse.unquote_to_bytes(path.split("?", 1)[0]).lstrip(b"/")
                return os.fsdecode(os.path.join(os.fsencode(root), raw))

            def do_GET(self):
                server.paths.append(self.path)
                if delay_s:
                    time.sleep(delay_s)
                if ranges and self.headers.get("Range"):
                    self.send_ranges()
                    return
                if self.path in slow:
                    self.send_in_halves()
                    return
                super().do_GET()

            def send_in_halves(self):
                data = read(self.translate_path(self.path))
                self.send_response(200)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data[:len(data) // 2])
                self.wfile.flush()
                time.sleep(1.0)
                self.wfile.write(data[len(data) // 2:])

            def send_ranges(self):
                """Several ranges as one multipart/byteranges answer, as nginx does."""
                data = read(self.translate_path(self.path))
                # A range past the end is cut there, as HTTP says.
                wanted = [(first, min(last, len(data) - 1)) for first, last in
                          (tuple(int(n) for n in part.split("-"))
                           for part in self.headers["Range"].split("=", 1)[1].split(","))]
                parts = []
                for first, last in wanted:
                    server.range_bytes += last - first + 1
                    parts.append(b"\r\n--R\r\nContent-Range: bytes %d-%d/%d\r\n\r\n" % (first, last, len(data))
                                 + data[first:last + 1])
                if len(wanted) == 1:
                    first, last = wanted[0]
                    body = data[first:last + 1]
                    self.send_response(206)
                    self.send_header("Content-Range", "bytes %d-%d/%d" % (first, last, len(data)))
                else:
                    body = b"".join(parts) + b"\r\n--R--\r\n"
                    self.send_response(206)
                    self.send_header("Content-Type", "multipart/byteranges; boundary=R")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *a):
                pass

        http.server.ThreadingHTTPServer.allow_reuse_address = True
        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.httpd.shutdown()
        self.httpd.server_close()


def md5(data):
    return hashlib.md5(data).hexdigest()


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def publish(channel_dir, files, manifest_text=None, serial=None):
    """files: manifest path -> content. The server path uses forward slashes."""
    entries = []
    for path, content in files.items():
        write(os.path.join(channel_dir, *re.split(r"[\\/]", path)), content)
        entries.append('<file hash="%s">%s</file>' % (md5(content), path))
    if manifest_text is None:
        files_tag = "<files>" if serial is None else '<files serial="%s">' % serial
        manifest_text = '<?xml version="1.0"?>%s%s</files>' % (files_tag, "".join(entries))
    write(os.path.join(channel_dir, ARGS.manifest_name), manifest_text.encode())


def sign(channel_dir, key):
    """Signs the channel's manifest with OpenSSL, as a studio may."""
    manifest = os.path.join(channel_dir, ARGS.manifest_name)
    signature = subprocess.run([ARGS.openssl, "pkeyutl", "-sign", "-rawin", "-inkey", key, "-in", manifest],
                               stdout=subprocess.PIPE, check=True, timeout=60).stdout
    write(manifest + ".sig", signature)


def prepare_install(install, files):
    os.makedirs(install)
    shutil.copy(ARGS.client, os.path.join(install, ARGS.client_name))
    for path, content in files.items():
        write(os.path.join(install, *path.split("/")), content)


def japanese_locale():
    """Wine takes its code pages from the Unix locale: ja_JP.UTF-8 gives the ANSI
    code page 932, with Unix file names still in UTF-8. The locale is compiled
    once into a folder of this run (LOCPATH), so the machine needs only the
    locale sources (Debian's locales package), not a generated locale."""
    folder = os.path.join(tempfile.gettempdir(), "corvane-locales-%d" % os.getpid())
    if not os.path.isdir(os.path.join(folder, "ja_JP.UTF-8")):
        os.makedirs(folder, exist_ok=True)
        subprocess.run(["localedef", "-i", "ja_JP", "-f", "UTF-8", os.path.join(folder, "ja_JP.UTF-8")],
                       check=True, timeout=120, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return {"LOCPATH": folder, "LC_ALL": "ja_JP.UTF-8", "LANG": "ja_JP.UTF-8"}


def run_updater(install, updater=None, env=None, locale=None):
    """locale: "ja": Wine's Japanese locale (ANSI code page 932); else the
    environment's (Wine's default, code page 1252). env: the environment to
    run with, the locale's variables added to it."""
    started = time.monotonic()
    if locale == "ja":
        env = dict(env if env is not None else os.environ, **japanese_locale())
    result = subprocess.run([ARGS.wine, updater or ARGS.updater], cwd=install, timeout=180, env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    return result.returncode, time.monotonic() - started, result.stdout.decode(errors="replace")


def client_record(install, wait_s):
    path = os.path.join(install, "client-record.txt")
    deadline = time.monotonic() + wait_s
    while time.monotonic() < deadline:
        if os.path.exists(path):
            return dict(line.split("=", 1) for line in read(path).decode().splitlines())
        time.sleep(0.1)
    return None


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def case_update_and_launch(work):
    release = {
        "readme.txt": b"new readme\r\n",
        "current.dat": b"already current",
        "data\\maps\\level1.bin": bytes(range(256)) * 64,
        "data/space name.txt": b"spaces travel percent-encoded",
        ARGS.redirect_source: b"the next updater",
    }
    publish(os.path.join(work, "www", ARGS.channel_part.rstrip("/")), release)
    install = os.path.join(work, "install")
    prepare_install(install, {"readme.txt": b"old readme", "current.dat": b"already current"})
    with Server(os.path.join(work, "www"), ARGS.port) as server:
        code, seconds, output = run_updater(install)
    check(code == 0, "exit code %d, output:\n%s" % (code, output))
    check(read(os.path.join(install, "readme.txt")) == release["readme.txt"], "readme.txt not replaced")
    check(not os.path.exists(os.path.join(install, "readme.txt" + ARGS.aside_suffix)), "aside copy left behind")
    check(read(os.path.join(install, "data", "maps", "level1.bin")) == release["data\\maps\\level1.bin"],
          "backslash path not installed into its folders")
    check(read(os.path.join(install, "data", "space name.txt")) == release["data/space name.txt"],
          "file with a space not installed")
    check(read(os.path.join(install, ARGS.redirect_target)) == release[ARGS.redirect_source],
          "reserved name not redirected")
    check(not os.path.exists(os.path.join(install, ARGS.redirect_source)), "reserved name written")
    prefix = "/" + ARGS.channel_part
    expected = {prefix + ARGS.manifest_name, prefix + "readme.txt", prefix + "data/maps/level1.bin",
                prefix + "data/space%20name.txt", prefix + ARGS.redirect_source}
    check(sorted(server.paths) == sorted(expected), "requests: %s" % sorted(server.paths))
    record = client_record(install, 20)
    check(record is not None, "the client was not started")
    check(re.fullmatch(r"[1-9][0-9]{0,19}|0", record["token"]) is not None, "token %r" % record["token"])
    check(record["cwd"].rstrip("\\").lower().endswith("\\install"), "client cwd %r" % record["cwd"])
    check(record["arguments"] == "0", "client arguments %r" % record["arguments"])
    check(seconds >= 1.5, "the updater did not wait after starting the client (%.2f s)" % seconds)
    registry = subprocess.run(
        [ARGS.wine, "reg", "query",
         "HKCU\\Software\\Microsoft\\Internet Explorer\\Main\\FeatureControl\\FEATURE_BROWSER_EMULATION",
         "/v", os.path.basename(ARGS.updater)],
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60).stdout.decode(errors="replace")
    check(re.search(r"REG_DWORD\s+0x2af8", registry, re.I) is not None, "emulation value:\n" + registry)
    log = read(os.path.join(install, ARGS.run_log_name)).decode(errors="replace")
    check("\nfiles: 5 checked, 1 current, 0 skipped as unsafe, 4 to download, 4 downloaded, 0 given up\n" in log,
          "run log:\n" + log)
    check(log.endswith("\nend: client started\n"), "run log:\n" + log)
    check(record["token"] not in log, "the launch token is in the run log:\n" + log)


def case_current_install_with_channel(work):
    files = {"a.txt": b"A", "sub\\b.txt": b"B"}
    publish(os.path.join(work, "www", "beta"), files)
    # A build without a channel key never asks for a signature.
    write(os.path.join(work, "www", "beta", ARGS.manifest_name + ".sig"), b"not a signature")
    install = os.path.join(work, "install")
    prepare_install(install, {"a.txt": b"A", "sub/b.txt": b"B"})
    write(os.path.join(install, ARGS.config_name), b"<?xml version=\"1.0\"?><channel>beta</channel>")
    with Server(os.path.join(work, "www"), ARGS.port) as server:
        code, _, output = run_updater(install)
    check(code == 0, "exit code %d, output:\n%s" % (code, output))
    check(server.paths == ["/beta/" + ARGS.manifest_name], "requests: %s" % server.paths)
    check(client_record(install, 20) is not None, "the client was not started")


def case_manifest_not_xml_ends_quietly(work):
    publish(os.path.join(work, "www", ARGS.channel_part.rstrip("/")), {}, "<html><body>maintenance")
    install = os.path.join(work, "install")
    prepare_install(install, {})
    with Server(os.path.join(work, "www"), ARGS.port):
        code, _, output = run_updater(install)
    check(code == 0, "exit code %d, output:\n%s" % (code, output))
    check(client_record(install, 3) is None, "the client was started")
    # Nothing but the run log, which says why.
    check(sorted(os.listdir(install)) == sorted([ARGS.client_name, ARGS.run_log_name]),
          "files written: %s" % os.listdir(install))
    log = read(os.path.join(install, ARGS.run_log_name)).decode(errors="replace")
    check("\nend: no usable manifest, client not started\n" in log, "run log:\n" + log)


def case_signed_channel(work):
    """The build with the test channel key: a manifest OpenSSL signed is used
    and its serial recorded; every manifest the key does not vouch for ends
    the run quietly, before a file is fetched or written."""
    channel = os.path.join(work, "www", ARGS.channel_part.rstrip("/"))
    prefix = "/" + ARGS.channel_part
    manifest_path = prefix + ARGS.manifest_name
    install = os.path.join(work, "install")
    prepare_install(install, {"a.txt": b"old a"})
    publish(channel, {"a.txt": b"release a"}, serial=20)
    sign(channel, ARGS.channel_key)
    with Server(os.path.join(work, "www"), ARGS.port) as server:
        code, _, output = run_updater(install, ARGS.signed_updater)
    check(code == 0, "exit code %d, output:\n%s" % (code, output))
    check(client_record(install, 20) is not None, "the client was not started")
    check(read(os.path.join(install, "a.txt")) == b"release a", "a.txt not installed")
    check(read(os.path.join(install, ARGS.serial_file_name)) == b"20\n", "serial not recorded")
    check(sorted(server.paths) == sorted([manifest_path, manifest_path + ".sig", prefix + "a.txt"]),
          "requests: %s" % sorted(server.paths))
    os.remove(os.path.join(install, "client-record.txt"))

    other_key = os.path.join(work, "other.pem")
    subprocess.run([ARGS.openssl, "genpkey", "-algorithm", "ed25519", "-out", other_key], check=True, timeout=60)
    signature = os.path.join(channel, ARGS.manifest_name + ".sig")

    def truncate():
        write(signature, read(signature)[:63])

    def change_one_byte():
        text = bytearray(read(os.path.join(channel, ARGS.manifest_name)))
        at = text.index(b'hash="') + 6
        text[at] = ord("1") if text[at] == ord("0") else ord("0")
        write(os.path.join(channel, ARGS.manifest_name), bytes(text))

    spoilers = {
        "unsigned": lambda: os.remove(signature),
        "signed by another key": lambda: sign(channel, other_key),
        "truncated signature": truncate,
        "manifest changed after signing": change_one_byte,
        "lower serial": lambda: (publish(channel, {"a.txt": b"release b"}, serial=19), sign(channel, ARGS.channel_key)),
    }
    for name, spoil in spoilers.items():
        publish(channel, {"a.txt": b"release b"}, serial=21)
        sign(channel, ARGS.channel_key)
        spoil()
        with Server(os.path.join(work, "www"), ARGS.port) as server:
            code, _, output = run_updater(install, ARGS.signed_updater)
        check(code == 0, "%s: exit code %d, output:\n%s" % (name, code, output))
        check(client_record(install, 3) is None, "%s: the client was started" % name)
        check(read(os.path.join(install, "a.txt")) == b"release a", "%s: a.txt changed" % name)
        check(read(os.path.join(install, ARGS.serial_file_name)) == b"20\n", "%s: serial record changed" % name)
        # A signature over other bytes is asked for again (with the manifest)
        # twice past caches before the run ends.
        check(sorted(set(server.paths)) == [manifest_path, manifest_path + ".sig"],
              "%s: requests: %s" % (name, server.paths))
        check(server.paths.count(manifest_path) <= 3, "%s: requests: %s" % (name, server.paths))
def case_record_catches_an_edit(work):
    # A file edited with its size and modification time put back is fetched by
    # the next run, the unchanged one is not. On Windows the record relies on
    # the NTFS update sequence number (FSCTL_READ_FILE_USN_DATA), which no
    # program can set back; Wine answers no such request, so there no record is
    # kept and every file is hashed: the edit is caught by its digest.
    release = {"edited.dat": b"release bytes", "kept/level.dat": b"kept"}
    publish(os.path.join(work, "www", ARGS.channel_part.rstrip("/")), release)
    install = os.path.join(work, "install")
    prepare_install(install, release)
    time.sleep(0.3)
    with Server(os.path.join(work, "www"), ARGS.port) as server:
        code, _, output = run_updater(install)
        check(code == 0, "exit code %d, output:\n%s" % (code, output))
        check(client_record(install, 20) is not None, "the client was not started")
        check(not os.path.exists(os.path.join(install, ARGS.record_name)),
              "a verification record written without update sequence numbers")
        edited = os.path.join(install, "edited.dat")
        before = os.stat(edited)
        write(edited, b"RELEASE BYTES")
        os.utime(edited, ns=(before.st_atime_ns, before.st_mtime_ns))
        os.remove(os.path.join(install, "client-record.txt"))
        del server.paths[:]
        code, _, output = run_updater(install)
        check(code == 0, "exit code %d, output:\n%s" % (code, output))
        check(client_record(install, 20) is not None, "the client was not started the second time")
        prefix = "/" + ARGS.channel_part
        check(sorted(server.paths) == sorted([prefix + ARGS.manifest_name, prefix + "edited.dat"]),
              "requests: %s" % server.paths)
    check(read(os.path.join(install, "edited.dat")) == release["edited.dat"], "edited.dat not repaired")


def case_nothing_planted_blocks_a_spool_name(work):
    # A folder with something in it at the client's spool name once failed the
    # client's update on every launch, and the old client was then started; a
    # hard link at a spool name got release bytes appended to the file outside.
    big = bytes(range(256)) * (6 * 4096)  # 6 MiB: large enough to be continued
    release = {ARGS.client_name: b"the release's client", "big.bin": big}
    publish(os.path.join(work, "www", ARGS.channel_part.rstrip("/")), release)
    install = os.path.join(work, "install")
    prepare_install(install, {})
    os.makedirs(os.path.join(install, ARGS.client_name + ".corvane-part", "planted"))
    outside = os.path.join(work, "outside.bin")
    write(outside, big[:15])
    os.link(outside, os.path.join(install, "big.bin.corvane-part"))
    write(os.path.join(install, "big.bin.corvane-part.corvane-resume"), b"corvane-resume 1\n\"v1\"\n-\n")
    with Server(os.path.join(work, "www"), ARGS.port):
        code, _, output = run_updater(install)
    check(code == 0, "exit code %d, output:\n%s" % (code, output))
    check(read(os.path.join(install, ARGS.client_name)) == release[ARGS.client_name], "the client not installed")
    check(read(os.path.join(install, "big.bin")) == big, "big.bin not installed")
    check(read(outside) == big[:15], "the file outside was written through the hard link")


def case_spools_of_dropped_files_go(work):
    # Spools and notes of files the release no longer lists were never taken up
    # again and stayed for good. They go (the suffixes in any case, as Windows
    # compares names); a listed file's spool stays, and a hard link or a folder
    # at such a name is left as it is, the file outside unchanged. Wine keeps
    # no verification record, so every run here looks.
    release = {"data/a.bin": b"a"}
    publish(os.path.join(work, "www", ARGS.channel_part.rstrip("/")), release)
    install = os.path.join(work, "install")
    planted = {"data/gone.bin.corvane-part": False, "data/gone.bin.corvane-part.CORVANE-RESUME": False,
               "data/GONE2.BIN.Corvane-Part": False, "data/a.bin.corvane-part": True}
    prepare_install(install, dict(release, **{path: b"left" for path in planted}))
    outside = os.path.join(work, "outside.bin")
    write(outside, b"a file of someone else's")
    os.link(outside, os.path.join(install, "data", "linked.bin.corvane-part"))
    os.makedirs(os.path.join(install, "data", "folder.bin.corvane-part"))
    with Server(os.path.join(work, "www"), ARGS.port):
        code, _, output = run_updater(install)
    check(code == 0, "exit code %d, output:\n%s" % (code, output))
    for path, stays in planted.items():
        check(os.path.exists(os.path.join(install, *path.split("/"))) == stays,
              "%s %s" % (path, "removed" if stays else "left"))
    check(os.stat(outside).st_nlink == 2, "the hard link was removed")
    check(read(outside) == b"a file of someone else's", "the file outside changed")
    check(os.path.isdir(os.path.join(install, "data", "folder.bin.corvane-part")), "the folder was removed")
    client_record(install, 20)


def case_names_compared_as_windows_compares_them(work):
    # A listed UPDATER.EXE once replaced the running updater in place instead
    # of going to the redirect name; a listed data.bin.CORVANE-PART deleted
    # data.bin. Windows takes both names in any case for the same file.
    upper = ARGS.redirect_source.upper()
    release = {upper: b"the next updater", "data.bin": b"data", "data.bin.CORVANE-PART": b"not a release file"}
    publish(os.path.join(work, "www", ARGS.channel_part.rstrip("/")), release)
    install = os.path.join(work, "install")
    prepare_install(install, {"data.bin": b"data"})
    with Server(os.path.join(work, "www"), ARGS.port) as server:
        code, _, output = run_updater(install)
    check(code == 0, "exit code %d, output:\n%s" % (code, output))
    check(read(os.path.join(install, ARGS.redirect_target)) == release[upper], "%s not redirected" % upper)
    check(read(os.path.join(install, "data.bin")) == b"data", "data.bin changed")
    prefix = "/" + ARGS.channel_part
    check(prefix + "data.bin.CORVANE-PART" not in server.paths, "requests: %s" % server.paths)


def case_no_dll_from_the_install_folder(work):
    # The updater started from the install folder, with a DLL of each name it
    # does not import statically planted beside it. Wine prefers its own
    # built-in DLLs, which hides planting; told to prefer DLLs found on the
    # search path ("n,b"), it loads a planted DLL of a static import from the
    # program's folder (a probe program importing winmm did), so this shows
    # that the updater's delay-loaded DLLs come from the system folder only.
    release = {"a.txt": b"release a"}
    publish(os.path.join(work, "www", ARGS.channel_part.rstrip("/")), release)
    install = os.path.join(work, "install")
    prepare_install(install, {})
    updater = os.path.join(install, os.path.basename(ARGS.updater))
    shutil.copy(ARGS.updater, updater)
    names = ["winmm", "bcrypt", "crypt32", "secur32"]
    for name in names:
        shutil.copy(ARGS.planted_dll, os.path.join(install, name + ".dll"))
    env = dict(os.environ)
    env["WINEDLLOVERRIDES"] = "mshtml=;ieframe=;mscoree=;winemenubuilder.exe=;" + ",".join(names) + "=n,b"
    with Server(os.path.join(work, "www"), ARGS.port):
        code, _, output = run_updater(install, updater, env)
    check(code == 0, "exit code %d, output:\n%s" % (code, output))
    check(client_record(install, 20) is not None, "the client was not started")
    planted = [name for name in os.listdir(install) if name.lower().startswith("planted-")]
    check(not planted, "DLLs loaded from the install folder: %s" % planted)


def case_client_others_may_write_is_replaced(work):
    """The client with the release's bytes, but a file every account may write
    (Wine shows the Unix mode 0666 as write access for Everyone): it is stale
    as it stands, replaced by a copy of the updater's own, and that copy is
    started, through the handle that held it from its check to its start."""
    client = read(ARGS.client)
    publish(os.path.join(work, "www", ARGS.channel_part.rstrip("/")), {ARGS.client_name: client, "a.txt": b"a"})
    install = os.path.join(work, "install")
    prepare_install(install, {"a.txt": b"a"})
    os.chmod(os.path.join(install, ARGS.client_name), 0o666)
    with Server(os.path.join(work, "www"), ARGS.port) as server:
        code, _, output = run_updater(install)
    check(code == 0, "exit code %d, output:\n%s" % (code, output))
    check(server.paths == ["/" + ARGS.channel_part + ARGS.manifest_name, "/" + ARGS.channel_part + ARGS.client_name],
          "requests: %s" % server.paths)
    check(client_record(install, 20) is not None, "the client was not started")
    check(read(os.path.join(install, ARGS.client_name)) == client, "the client's bytes changed")
    mode = os.stat(os.path.join(install, ARGS.client_name)).st_mode
    check(mode & 0o022 == 0, "the client may still be written by others: mode %o" % mode)


def publish_raw(channel_dir, files):
    """files: manifest path bytes (the ANSI code page's) -> content."""
    entries = b""
    for path, content in files.items():
        write(os.path.join(os.fsencode(channel_dir), *path.split(b"/")), content)
        entries += b'<file hash="%s">%s</file>' % (md5(content).encode(), path)
    write(os.path.join(channel_dir, ARGS.manifest_name), b'<?xml version="1.0"?><files>' + entries + b"</files>")


def ansi_text(name):
    """A name in code page 1252 as Windows reads it: the five bytes the code page
    leaves undefined become the control characters of the same value."""
    return "".join(chr(b) if b in (0x81, 0x8D, 0x8F, 0x90, 0x9D) else bytes([b]).decode("cp1252") for b in name)


def wine_name(name):
    """Where Wine keeps a file the program named with these ANSI bytes."""
    return os.path.join(*ansi_text(name).encode("utf-8").split(b"/"))


def working_files(folder):
    found = []
    for parent, _, names in os.walk(os.fsencode(folder)):
        found += [os.path.join(parent, n) for n in names
                  if n.endswith(b".corvane-part") or n.endswith(os.fsencode(ARGS.aside_suffix))]
    return found


def case_ansi_names_install_under_their_own_names(work):
    long_path = b"/".join(b"level%02d-" % i + b"x" * 40 for i in range(6)) + b"/deep.txt"
    release = {
        b"donn\xe9es/a.txt": b"accented folder",
        b"\x80.bin": b"euro",
        bytes(range(0x80, 0xA0)) + b".bin": b"every byte from 0x80 to 0x9F",
        b"\xe9t\xe9.bin": bytes(range(256)) * 1024,  # beyond the spool threshold
        long_path: b"a path past the classic limit",
    }
    check(len(long_path) >= 300, "long path is %d bytes" % len(long_path))
    publish_raw(os.path.join(work, "www", ARGS.channel_part.rstrip("/")), release)
    install = os.path.join(work, "install")
    prepare_install(install, {})
    for run in ("first", "second"):
        with Server(os.path.join(work, "www"), ARGS.port) as server:
            code, _, output = run_updater(install)
        check(code == 0, "%s run: exit code %d, output:\n%s" % (run, code, output))
        for name, content in release.items():
            local = os.path.join(os.fsencode(install), wine_name(name))
            check(os.path.isfile(local) and read(local) == content, "%s run: %r not installed as %r" % (run, name, local))
        check(working_files(install) == [], "%s run left %s" % (run, working_files(install)))
        if run == "second":
            check(server.paths == ["/" + ARGS.channel_part + ARGS.manifest_name],
                  "second run fetched %s" % server.paths)
        client_record(install, 20)


# UTF-8 names as the studio's tool publishes them; in code page 932 several of
# their characters have a second byte 0x5C ("\\") or 0x7C ("|") when read in
# the ANSI code page.
UNICODE_RELEASE = {
    "donn\u00e9es/\u00e9\u20ac \u00fc.txt": b"accented",
    "\u65e5\u672c\u8a9e/\u8868\u30bd.txt": b"japanese folder",
    "\u30dd\u30fc\u30b7\u30e7\u30f3.dat": b"potion",
    "\u30bd\u30d5\u30c8/readme.txt": b"software",
    "\u8868.txt": b"table",
}


def case_utf8_names(work, locale):
    publish(os.path.join(work, "www", ARGS.channel_part.rstrip("/")), UNICODE_RELEASE)
    install = os.path.join(work, "install")
    prepare_install(install, {})
    prefix = ("/" + ARGS.channel_part).encode()
    for run in ("first", "second"):
        with Server(os.path.join(work, "www"), ARGS.port) as server:
            code, _, output = run_updater(install, locale=locale)
        check(code == 0, "%s run: exit code %d, output:\n%s" % (run, code, output))
        for name, content in UNICODE_RELEASE.items():
            local = os.path.join(install, *name.split("/"))
            check(os.path.isfile(local) and read(local) == content, "%s run: %s not installed" % (run, name))
        asked = sorted(urllib.parse.unquote_to_bytes(p) for p in server.paths)
        wanted = [prefix + ARGS.manifest_name.encode()]
        if run == "first":
            wanted += [prefix + name.encode() for name in UNICODE_RELEASE]
        check(asked == sorted(wanted), "%s run asked for %s" % (run, asked))
        check(all(p.isascii() and "%5C" not in p for p in server.paths), "URLs %s" % server.paths)
        check(working_files(install) == [], "%s run left %s" % (run, working_files(install)))
        client_record(install, 20)


def case_utf8_names_in_code_page_1252(work):
    case_utf8_names(work, None)


def case_utf8_names_in_code_page_932(work):
    case_utf8_names(work, "ja")


def case_ansi_names_in_code_page_932(work):
    """A manifest of an older tool, in Shift JIS: each name read in the ANSI code
    page, asked for under the manifest's own bytes; names whose bytes are not
    Shift JIS are skipped, not turned into look-alike names."""
    release = [  # manifest bytes, the server's path, the name it must get, content
        (b"\x95\x5c.txt", b"\x95\x5c.txt", "\u8868.txt", b"table"),
        (b"\x83\x5c\x83t\x83g/readme.txt", b"\x83\x5c\x83t\x83g/readme.txt", "\u30bd\u30d5\u30c8/readme.txt",
         b"software"),
        (b"\x83\x5c\x83t\x83g\\second.txt", b"\x83\x5c\x83t\x83g/second.txt",
         "\u30bd\u30d5\u30c8/second.txt", b"second"),
        (b"\x83|\x81[\x83V\x83\x87\x83\x93.dat", b"\x83|\x81[\x83V\x83\x87\x83\x93.dat",
         "\u30dd\u30fc\u30b7\u30e7\u30f3.dat", b"potion"),
    ]
    invalid = [b"a\x81", b"b\x82"]
    channel = os.path.join(work, "www", ARGS.channel_part.rstrip("/"))
    entries = b""
    for manifest_path, served, _, content in release:
        write(os.path.join(os.fsencode(channel), *served.split(b"/")), content)
        entries += b'<file hash="%s">%s</file>' % (md5(content).encode(), manifest_path)
    for path in invalid:
        write(os.path.join(os.fsencode(channel), path), b"never")
        entries += b'<file hash="%s">%s</file>' % (md5(b"never").encode(), path)
    write(os.path.join(channel, ARGS.manifest_name), b'<?xml version="1.0"?><files>' + entries + b"</files>")
    install = os.path.join(work, "install")
    prepare_install(install, {})
    with Server(os.path.join(work, "www"), ARGS.port) as server:
        code, _, output = run_updater(install, locale="ja")
    check(code == 0, "exit code %d, output:\n%s" % (code, output))
    for _, _, name, content in release:
        local = os.path.join(install, *name.split("/"))
        check(os.path.isfile(local) and read(local) == content, "%s not installed" % name)
    prefix = ("/" + ARGS.channel_part).encode()
    asked = sorted(urllib.parse.unquote_to_bytes(p) for p in server.paths)
    wanted = sorted([prefix + ARGS.manifest_name.encode()] + [prefix + served for _, served, _, _ in release])
    check(asked == wanted, "asked for %s" % asked)
    own = {ARGS.client_name, "client-record.txt", ARGS.record_name, ARGS.run_log_name}
    top = {name.split("/")[0] for _, _, name, _ in release}
    check(set(os.listdir(install)) - own == top, "install folder holds %s" % sorted(os.listdir(install)))
    client_record(install, 20)


def snapshot(folder):
    tree = {}
    for parent, dirs, names in os.walk(folder):
        for name in dirs + names:
            path = os.path.join(parent, name)
            tree[os.path.relpath(path, folder)] = "link" if os.path.islink(path) else (
                "dir" if os.path.isdir(path) else read(path))
    return tree


def case_planted_links_lead_nothing_outside(work):
    outside = os.path.join(work, "outside")
    for name, content in (("secret.dll", b"system"), ("secret2", b"two"), ("secret3", b"three")):
        write(os.path.join(outside, name), content)
    os.makedirs(os.path.join(outside, "dir"))
    before = snapshot(outside)
    release = {"mods/evil.dll": b"evil", "game.dll": b"game", "other.dll": b"new other",
               ARGS.redirect_source: b"the next updater"}
    publish(os.path.join(work, "www", ARGS.channel_part.rstrip("/")), release)
    install = os.path.join(work, "install")
    prepare_install(install, {"other.dll": b"old other"})
    os.symlink(os.path.join(outside, "dir"), os.path.join(install, "mods"))  # a folder link as a parent
    os.symlink(os.path.join(outside, "secret.dll"), os.path.join(install, "game.dll"))  # at the file's own name
    os.symlink(os.path.join(outside, "secret2"), os.path.join(install, "other.dll" + ARGS.aside_suffix))
    os.symlink(os.path.join(outside, "secret3"), os.path.join(install, ARGS.redirect_target))
    with Server(os.path.join(work, "www"), ARGS.port):
        code, _, output = run_updater(install)
    check(code == 0, "exit code %d, output:\n%s" % (code, output))
    check(snapshot(outside) == before, "outside changed: %s" % snapshot(outside))
    for name, content in (("game.dll", b"game"), ("other.dll", b"new other"), (ARGS.redirect_target, release[ARGS.redirect_source])):
        path = os.path.join(install, name)
        check(not os.path.islink(path) and read(path) == content, "%s not replaced by the release's file" % name)
    client_record(install, 20)


def case_listed_folder_linked_elsewhere_is_never_read(work):
    """A listed folder replaced by a link to a folder that holds the release's
    very bytes: the updater never reads there (read, the file would pass for
    current), it skips the entry, and nothing there changes."""
    vault = os.path.join(work, "vault")
    write(os.path.join(vault, "level.pak"), b"level")
    before = snapshot(vault)
    release = {"data/level.pak": b"level", "top.txt": b"top"}
    publish(os.path.join(work, "www", ARGS.channel_part.rstrip("/")), release)
    install = os.path.join(work, "install")
    prepare_install(install, {"top.txt": b"top"})
    os.symlink(vault, os.path.join(install, "data"))
    with Server(os.path.join(work, "www"), ARGS.port):
        code, _, output = run_updater(install)
    check(code == 0, "exit code %d, output:\n%s" % (code, output))
    check(snapshot(vault) == before, "the linked folder changed: %s" % snapshot(vault))
    log = read(os.path.join(install, ARGS.run_log_name)).decode(errors="replace")
    check("\nfiles: 2 checked, 1 current, 1 skipped as unsafe, 0 to download, 0 downloaded, 0 given up\n" in log,
          "run log:\n" + log)
    check(client_record(install, 20) is not None, "the client was not started")


def case_folder_swapped_for_a_link_mid_download(work):
    """While the files of a folder are in flight the folder keeps being swapped
    for a link to a folder outside; whatever the timing, nothing lands there."""
    import random
    outside = os.path.join(work, "outside")
    os.makedirs(outside)
    release = {"mods/m%d.bin" % i: bytes([i]) * (200000 + i) for i in range(6)}
    publish(os.path.join(work, "www", ARGS.channel_part.rstrip("/")), release)
    for attempt in range(4):
        install = os.path.join(work, "install%d" % attempt)
        prepare_install(install, {"mods/keep.txt": b"k"})
        mods, parked = os.path.join(install, "mods"), os.path.join(install, "mods-parked")
        stop = threading.Event()
        rng = random.Random(attempt)

        def swap():
            while not stop.is_set():
                os.rename(mods, parked)
                os.symlink(outside, mods)
                time.sleep(rng.uniform(0, 0.03 * (attempt + 1)))
                os.unlink(mods)
                os.rename(parked, mods)
                time.sleep(rng.uniform(0, 0.03 * (attempt + 1)))

        swapper = threading.Thread(target=swap)
        with Server(os.path.join(work, "www"), ARGS.port, delay_s=0.05 * attempt):
            swapper.start()
            try:
                code, _, output = run_updater(install)
            finally:
                stop.set()
                swapper.join()
        check(code == 0, "attempt %d: exit code %d, output:\n%s" % (attempt, code, output))
        check(os.listdir(outside) == [], "attempt %d: written outside: %s" % (attempt, os.listdir(outside)))
        for name, content in release.items():
            path = os.path.join(install, *name.split("/"))
            check(not os.path.exists(path) or read(path) == content, "attempt %d: %s cut" % (attempt, name))
        client_record(install, 20)


def gear_table():
    """The cut rule's 256 words: splitmix64 from its fixed seed."""
    mask = (1 << 64) - 1
    state, words = 0x636f7276616e6531, []
    for _ in range(256):
        state = (state + 0x9E3779B97F4A7C15) & mask
        z = state
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & mask
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & mask
        words.append(z ^ (z >> 31))
    return words


def chunk_index(data, average=4096):
    """The file's chunk index, cut as updater-manifest cuts (written out again
    here, so the Windows updater is checked against a second reading of the rule)."""
    import struct
    low, high, mask64 = average // 4, average * 4, (1 << 64) - 1
    bits = average.bit_length() - 1
    hard = (mask64 << (64 - (bits + 2))) & mask64
    easy = (mask64 << (64 - (bits - 2))) & mask64
    gear, chunks, start = gear_table(), [], 0
    while start < len(data):
        left = len(data) - start
        cut = left
        if left > low:
            limit, normal, h, i, cut = min(left, high), min(average, left, high), 0, low, 0
            while i < limit and not cut:
                h = ((h << 1) + gear[data[start + i]]) & mask64
                if h & (hard if i < normal else easy) == 0:
                    cut = i + 1
                i += 1
            cut = cut or limit
        chunks.append(data[start:start + cut])
        start += cut
    index = b"CVCHUNKS" + struct.pack("<IIIIQQ", 1, low, average, high, len(data), len(chunks))
    for chunk in chunks:
        index += struct.pack("<I", len(chunk)) + hashlib.sha256(chunk).digest()[:12]
    return index


def case_pack_patched_while_open(work):
    """A pack with a chunk index is patched from its old copy, which a running
    client holds open for reading: only the changed chunks cross the wire."""
    import random
    rng = random.Random(7)
    old = bytes(rng.getrandbits(8) for _ in range(300000))
    new = old[:100000] + bytes(rng.getrandbits(8) for _ in range(3000)) + old[103000:]
    channel = os.path.join(work, "www", ARGS.channel_part.rstrip("/"))
    index = chunk_index(new)
    write(os.path.join(channel, "data", "big.pak"), new)
    write(os.path.join(channel, "data", "big.pak.corvane-chunks"), index)
    manifest = ('<?xml version="1.0"?><files><file hash="%s" chunks="%s">data/big.pak</file></files>'
                % (md5(new), hashlib.sha256(index).hexdigest()))
    write(os.path.join(channel, ARGS.manifest_name), manifest.encode())
    install = os.path.join(work, "install")
    prepare_install(install, {"data/big.pak": old})
    with Server(os.path.join(work, "www"), ARGS.port, ranges=True) as server:
        with open(os.path.join(install, "data", "big.pak"), "rb"):
            code, _, output = run_updater(install)
    check(code == 0, "exit code %d, output:\n%s" % (code, output))
    check(read(os.path.join(install, "data", "big.pak")) == new, "the pack is not the new one")
    check(0 < server.range_bytes < 40000, "range bytes fetched: %d" % server.range_bytes)
    log = read(os.path.join(install, ARGS.run_log_name)).decode(errors="replace")
    check("patched: data/big.pak: " in log and "not patched" not in log, "run log:\n" + log)
    client_record(install, 20)


def wine_path(path):
    """A Linux path as a Windows program under Wine names it (drive Z: is /)."""
    return "Z:" + path.replace("/", "\\")


def phase_ms(log, name):
    found = re.findall(r"\n[^\n]*phases:[^\n]*\b%s (\d+) ms" % name, log)
    check(found, "no %s phase in the run log:\n%s" % (name, log))
    return int(found[-1])


def run_with_a_hold(work, held, hold_ms):
    """A release whose pack is held by another program while the updater
    installs it: held "spool" (the new file, opened as soon as it appears,
    while its body is on its way) or "path" (the old file, held from before
    the run); let go hold_ms after the body has arrived (negative: only once
    the run has ended). Returns the install folder, the server's requests, the
    run log and the holder's let-go marker."""
    pack = bytes(range(256)) * 2048  # 512 KiB: spooled from its first byte
    release = {"data/game.pak": pack, "readme.txt": b"new readme"}
    publish(os.path.join(work, "www", ARGS.channel_part.rstrip("/")), release)
    install = os.path.join(work, "install")
    prepare_install(install, {"data/game.pak": b"old pack", "readme.txt": b"old readme"})
    markers = os.path.join(work, "markers")
    os.makedirs(markers)
    spool = "data\\game.pak.corvane-part"
    holder = subprocess.Popen([ARGS.wine, ARGS.holder, spool if held == "spool" else "data\\game.pak", spool,
                               str(len(pack)), str(hold_ms), wine_path(markers)], cwd=install)
    try:
        deadline = time.monotonic() + 60
        while held == "path" and not os.path.exists(os.path.join(markers, "holding")):
            check(time.monotonic() < deadline and holder.poll() is None, "the holder did not take the old file")
            time.sleep(0.05)
        pack_url = "/" + ARGS.channel_part + "data/game.pak"
        with Server(os.path.join(work, "www"), ARGS.port, slow={pack_url} if held == "spool" else ()) as server:
            code, _, output = run_updater(install)
        check(code == 0, "exit code %d, output:\n%s" % (code, output))
        write(os.path.join(markers, "stop"), b"")
        check(holder.wait(timeout=60) == 0, "the holder failed")
    finally:
        if holder.poll() is None:
            holder.kill()
    check(client_record(install, 20) is not None, "the client was not started")
    check(server.paths.count(pack_url) == 1, "requests: %s" % server.paths)
    log = read(os.path.join(install, ARGS.run_log_name)).decode(errors="replace")
    check(read(os.path.join(install, "readme.txt")) == release["readme.txt"], "readme.txt not installed")
    return install, pack, log, read(os.path.join(markers, "let-go")).decode()


def case_a_file_held_for_a_moment_is_waited_for(work):
    """A scanner holding the new spool, or the old file, without sharing delete
    and letting go half a second later: the rename waits for it, and the pack
    is installed by the same run from its one download."""
    for held in ("spool", "path"):
        folder = os.path.join(work, held)
        os.makedirs(folder)
        install, pack, log, let_go = run_with_a_hold(folder, held, 500)
        check(let_go == "at-name=1", "%s: the spool was renamed while it was held (%s)" % (held, let_go))
        check(read(os.path.join(install, "data", "game.pak")) == pack, "%s: the pack not installed" % held)
        check("2 downloaded, 0 given up\n" in log, "%s: run log:\n%s" % (held, log))
        check(phase_ms(log, "downloads") >= 450, "%s: run log:\n%s" % (held, log))
        print("  %s held for 500 ms: installed, downloads phase %d ms" % (held, phase_ms(log, "downloads")))
        check(sorted(os.listdir(os.path.join(install, "data"))) == ["game.pak"],
              "%s: left %s" % (held, os.listdir(os.path.join(install, "data"))))


def case_a_file_held_for_good_fails_within_the_bound(work):
    """Held until the run has ended: the install fails after about 3 s of
    waiting (one wait, not one more for the aside move), the old pack stays
    whole, the client starts, and the next run installs the pack."""
    for held in ("spool", "path"):
        folder = os.path.join(work, held)
        os.makedirs(folder)
        install, _, log, _ = run_with_a_hold(folder, held, -1)
        check(read(os.path.join(install, "data", "game.pak")) == b"old pack", "%s: the old pack changed" % held)
        waited = phase_ms(log, "downloads") - (1000 if held == "spool" else 0)
        check(2900 <= waited <= 5000, "%s: waited %d ms; run log:\n%s" % (held, waited, log))
        print("  %s held for good: not installed after %d ms of waiting" % (held, waited))
        os.remove(os.path.join(install, "client-record.txt"))
        with Server(os.path.join(folder, "www"), ARGS.port):
            code, _, output = run_updater(install)
        check(code == 0, "%s: second run: exit code %d, output:\n%s" % (held, code, output))
        check(read(os.path.join(install, "data", "game.pak")) == bytes(range(256)) * 2048,
              "%s: the next run did not install the pack" % held)
        check(client_record(install, 20) is not None, "%s: the client was not started the second time" % held)


def zstd_of(work, data, base=None):
    """data compressed by the zstd command, as a delta from base when given."""
    source = os.path.join(work, "zstd-in")
    write(source, data)
    command = ["zstd", "-q", "-f", "-19", "-c", source]
    if base is not None:
        write(source + ".base", base)
        command[4:4] = ["--patch-from=" + source + ".base"]
    return subprocess.run(command, stdout=subprocess.PIPE, check=True).stdout


def way(data):
    return "%d:%s:%s" % (len(data), hashlib.sha256(data).hexdigest(), md5(data))


def case_delta_and_compressed_copy(work):
    """A file held in its previous version comes by its delta, a missing one by
    its compressed copy; both unpack into the spool and install as ever."""
    old = b"".join(b"line %d of the old build\n" % i for i in range(20000))
    new = old.replace(b"line 7000 of", b"line 7000 (patched) of")
    other = b"".join(b"entry %d\n" % (i % 977) for i in range(40000))
    channel = os.path.join(work, "www", ARGS.channel_part.rstrip("/"))
    delta = zstd_of(work, new, old)
    packed = zstd_of(work, other)
    write(os.path.join(channel, "bin", "game.dat"), new)
    write(os.path.join(channel, "bin", "game.dat.%s.corvane-delta" % md5(old)), delta)
    write(os.path.join(channel, "other.txt"), other)
    write(os.path.join(channel, "other.txt.corvane-zst"), packed)
    manifest = ('<?xml version="1.0"?><files>'
                '<file hash="%s" size="%d" deltas="%s:%s">bin/game.dat</file>'
                '<file hash="%s" size="%d" zst="%s">other.txt</file></files>'
                % (md5(new), len(new), md5(old), way(delta), md5(other), len(other), way(packed)))
    write(os.path.join(channel, ARGS.manifest_name), manifest.encode())
    install = os.path.join(work, "install")
    prepare_install(install, {"bin/game.dat": old})
    with Server(os.path.join(work, "www"), ARGS.port) as server:
        code, _, output = run_updater(install)
    check(code == 0, "exit code %d, output:\n%s" % (code, output))
    check(read(os.path.join(install, "bin", "game.dat")) == new, "game.dat is not the new one")
    check(read(os.path.join(install, "other.txt")) == other, "other.txt is not the new one")
    prefix = "/" + ARGS.channel_part
    expected = [prefix + ARGS.manifest_name, prefix + "bin/game.dat.%s.corvane-delta" % md5(old),
                prefix + "other.txt.corvane-zst"]
    check(sorted(server.paths) == sorted(expected), "requests: %s" % sorted(server.paths))
    log = read(os.path.join(install, ARGS.run_log_name)).decode(errors="replace")
    check("by its delta" in log and "by its compressed copy" in log, "run log:\n" + log)
    left = sorted(os.listdir(os.path.join(install, "bin")))
    check(left == ["game.dat"], "left in bin: %s" % left)
    client_record(install, 20)


def bsdiff_delta_of(work, old, added, tail):
    """A delta of bsdiff's kind with one record: the first `added` bytes of the
    old file changed by the difference to the new one's, then `tail` new."""
    def number(value):
        return value.to_bytes(8, "little")
    def varint(value):
        out = bytearray()
        while value >= 0x80:
            out.append((value & 0x7f) | 0x80)
            value >>= 7
        out.append(value)
        return bytes(out)
    control = number(0) + number(len(added)) + number(len(tail))
    difference = bytes((a - b) & 0xff for a, b in zip(added, old))
    # The differences as runs of zeros and of changed bytes, and the changed bytes.
    runs, changed, at = b"", b"", 0
    for match in re.finditer(rb"[^\x00]+", difference):
        runs += varint(match.start() - at) + varint(match.end() - match.start())
        changed += match.group()
        at = match.end()
    if at < len(difference):
        runs += varint(len(difference) - at) + varint(0)
    blocks = [zstd_of(work, control), zstd_of(work, runs), zstd_of(work, changed), zstd_of(work, tail)]
    head = b"CORVBSD1" + number(len(added) + len(tail)) + b"".join(number(len(b)) for b in blocks)
    return head + b"".join(blocks)


def case_bsdiff_delta(work):
    """A rebuilt file comes by its delta of bsdiff's kind, read from the old
    file at the records' places; one large enough to be spooled too."""
    generator = random.Random(31)
    channel = os.path.join(work, "www", ARGS.channel_part.rstrip("/"))
    files = {}
    entries = []
    for name, tail_size in (("bin/small.exe", 3000), ("bin/large.exe", 5 << 20)):
        old = generator.randbytes(300000)
        rebuilt = bytes((b + 1) & 0xff if i % 16 == 5 else b for i, b in enumerate(old))
        tail = generator.randbytes(tail_size)
        new = rebuilt + tail
        delta = bsdiff_delta_of(work, old, rebuilt, tail)
        write(os.path.join(channel, name), new)
        write(os.path.join(channel, "%s.%s.corvane-delta" % (name, md5(old))), delta)
        entries.append('<file hash="%s" size="%d" deltas="%s:%s">%s</file>'
                       % (md5(new), len(new), md5(old), way(delta), name))
        files[name] = (old, new)
    write(os.path.join(channel, ARGS.manifest_name),
          ('<?xml version="1.0"?><files>%s</files>' % "".join(entries)).encode())
    install = os.path.join(work, "install")
    prepare_install(install, {name: old for name, (old, _) in files.items()})
    with Server(os.path.join(work, "www"), ARGS.port) as server:
        code, _, output = run_updater(install)
    check(code == 0, "exit code %d, output:\n%s" % (code, output))
    for name, (old, new) in files.items():
        check(read(os.path.join(install, *name.split("/"))) == new, "%s is not the new one" % name)
    prefix = "/" + ARGS.channel_part
    expected = [prefix + ARGS.manifest_name] + [
        prefix + "%s.%s.corvane-delta" % (name, md5(old)) for name, (old, _) in files.items()]
    check(sorted(server.paths) == sorted(expected), "requests: %s" % sorted(server.paths))
    log = read(os.path.join(install, ARGS.run_log_name)).decode(errors="replace")
    check(log.count("by its delta") == 2, "run log:\n" + log)
    left = sorted(os.listdir(os.path.join(install, "bin")))
    check(left == ["large.exe", "small.exe"], "left in bin: %s" % left)
    client_record(install, 20)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    for name in ("wine", "updater", "client", "client-name", "config-name", "manifest-name", "channel-part",
                 "redirect-source", "redirect-target", "aside-suffix", "signed-updater", "channel-key",
                 "serial-file-name", "openssl", "record-name", "run-log-name", "planted-dll", "holder"):
        parser.add_argument("--" + name, required=True)
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--install-tree", action="store_true",
                        help="the cases of names, links and swaps in the install folder instead")
    parser.add_argument("--held-files", action="store_true",
                        help="the cases of files another program holds open instead")
    ARGS = parser.parse_args()
    cases = [case_update_and_launch, case_current_install_with_channel, case_manifest_not_xml_ends_quietly,
             case_signed_channel, case_record_catches_an_edit, case_pack_patched_while_open,
             case_delta_and_compressed_copy, case_bsdiff_delta,
             case_nothing_planted_blocks_a_spool_name, case_spools_of_dropped_files_go,
             case_names_compared_as_windows_compares_them,
             case_no_dll_from_the_install_folder, case_client_others_may_write_is_replaced]
    if ARGS.install_tree:
        cases = [case_ansi_names_install_under_their_own_names, case_utf8_names_in_code_page_1252,
                 case_utf8_names_in_code_page_932, case_ansi_names_in_code_page_932,
                 case_planted_links_lead_nothing_outside, case_listed_folder_linked_elsewhere_is_never_read,
                 case_folder_swapped_for_a_link_mid_download]
    if ARGS.held_files:
        cases = [case_a_file_held_for_a_moment_is_waited_for, case_a_file_held_for_good_fails_within_the_bound]
    passed = failed = 0
    for case in cases:
        work = tempfile.mkdtemp(prefix="corvane-wine-run-")
        try:
            case(work)
            print("PASS", case.__name__)
            passed += 1
        except Exception:
            print("FAIL", case.__name__)
            traceback.print_exc()
            failed += 1
        finally:
            shutil.rmtree(work, ignore_errors=True)
    shutil.rmtree(os.path.join(tempfile.gettempdir(), "corvane-locales-%d" % os.getpid()), ignore_errors=True)
    print("%d passed, %d failed" % (passed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
