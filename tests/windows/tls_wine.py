#!/usr/bin/env python3
"""TLS servers the Windows request layer must refuse, run under Wine.

Makes a test root and server certificates with OpenSSL's command line, serves
each on loopback with Python's TLS server, and runs tls_probe.exe (which trusts
the test root in its throw-away prefix) against it: the manifest request and
the file request must both fail for a self-signed server, a certificate naming
another host and an expired one, and both succeed for a good chain. Over the
good chain, a file transfer cut midway is then continued with a range request.
A redirect from the TLS server to plain http is refused (the plain server is never
asked) while one to https is followed, and a certificate whose revocation list
cannot be fetched is accepted (Wine's TLS layer checks no revocation, so a revoked
certificate's refusal is left to Schannel on Windows). Against nginx speaking
HTTP/2 over TLS, the build's libcurl has HTTP/2 but offers no ALPN under Wine
(libcurl's Schannel turns ALPN off when it finds Wine's ntdll, and below
Windows 8.1): the file arrives over HTTP/1.1, the fallback of a Windows without
ALPN. On Windows 8.1 and later Schannel negotiates h2.
"""
import argparse
import hashlib
import http.server
import os
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading

BODY = b"release bytes\n"
# A body large enough to be continued when its transfer breaks off.
LARGE = bytes((i * 7 + (i >> 12)) & 0xFF for i in range(6 << 20))
CUT_AT = 2_500_000


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_certificates(d):
    ext = os.path.join(d, "ext.cnf")
    with open(ext, "w") as f:
        f.write("[good]\nsubjectAltName=DNS:localhost\nextendedKeyUsage=serverAuth\n"
                "[offline]\nsubjectAltName=DNS:localhost\nextendedKeyUsage=serverAuth\n"
                "crlDistributionPoints=URI:http://127.0.0.1:9/corvane-test-root.crl\n"
                "[other]\nsubjectAltName=DNS:other.invalid\nextendedKeyUsage=serverAuth\n"
                "[ca]\nbasicConstraints=critical,CA:true\nkeyUsage=critical,keyCertSign,cRLSign\n")
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=Corvane Test Root",
            "-addext", "basicConstraints=critical,CA:true", "-addext", "keyUsage=critical,keyCertSign,cRLSign",
            "-keyout", "ca.key", "-out", "ca.pem", cwd=d)
    openssl("x509", "-in", "ca.pem", "-outform", "DER", "-out", "ca.der", cwd=d)

    def leaf(name, section, start=None, end=None):
        openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=" + ("localhost" if section == "good" else
                "other.invalid"), "-keyout", name + ".key", "-out", name + ".csr", cwd=d)
        if start is None:
            openssl("x509", "-req", "-in", name + ".csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
                    "-days", "2", "-extfile", "ext.cnf", "-extensions", section, "-out", name + ".pem", cwd=d)
            return
        # An expired certificate: OpenSSL's x509 cannot set dates in the past,
        # its minimal CA can.
        os.makedirs(os.path.join(d, "ca-db"), exist_ok=True)
        open(os.path.join(d, "ca-db", "index.txt"), "w").close()
        with open(os.path.join(d, "ca.cnf"), "w") as f:
            f.write("[ca]\ndefault_ca=test\n[test]\ndir=ca-db\ndatabase=ca-db/index.txt\nnew_certs_dir=ca-db\n"
                    "serial=ca-db/serial\ndefault_md=sha256\npolicy=any\ncopy_extensions=none\n"
                    "x509_extensions=good_ext\n[any]\ncommonName=supplied\n"
                    "[good_ext]\nsubjectAltName=DNS:localhost\nextendedKeyUsage=serverAuth\n")
        with open(os.path.join(d, "ca-db", "serial"), "w") as f:
            f.write("1000\n")
        openssl("ca", "-batch", "-config", "ca.cnf", "-cert", "ca.pem", "-keyfile", "ca.key", "-in", name + ".csr",
                "-startdate", start, "-enddate", end, "-notext", "-out", name + ".pem", cwd=d)

    leaf("good", "good")
    leaf("offline", "offline")
    leaf("other", "other")
    leaf("expired", "good", "20200101000000Z", "20200201000000Z")
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=localhost",
            "-addext", "subjectAltName=DNS:localhost", "-keyout", "self.key", "-out", "self.pem", cwd=d)


class Handler(http.server.BaseHTTPRequestHandler):
    ranges = []
    redirect_to = ""

    def do_GET(self):
        if self.path == "/large.bin":
            return self.large()
        if self.path == "/moved.xml":
            self.send_response(302)
            self.send_header("Location", Handler.redirect_to)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        self.send_response(200)
        self.send_header("Content-Length", str(len(BODY)))
        self.end_headers()
        self.wfile.write(BODY)

    # As a static file server: a Range under the matching If-Range gets a 206
    # of the rest; the first whole answer is cut after CUT_AT bytes.
    def large(self):
        tag = '"large-1"'
        wanted = self.headers.get("Range", "")
        Handler.ranges.append(wanted)
        if wanted.startswith("bytes=") and self.headers.get("If-Range") == tag:
            start = int(wanted[6:].rstrip("-"))
            self.send_response(206)
            self.send_header("ETag", tag)
            self.send_header("Content-Range", "bytes %d-%d/%d" % (start, len(LARGE) - 1, len(LARGE)))
            self.send_header("Content-Length", str(len(LARGE) - start))
            self.end_headers()
            self.wfile.write(LARGE[start:])
            return
        self.send_response(200)
        self.send_header("ETag", tag)
        self.send_header("Content-Length", str(len(LARGE)))
        self.end_headers()
        self.wfile.write(LARGE[:CUT_AT])
        self.wfile.flush()
        self.close_connection = True

    def log_message(self, *a):
        pass


def serve(d, name):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(d, name + ".pem"), os.path.join(d, name + ".key"))
    httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    httpd.socket = context.wrap_socket(httpd.socket, server_side=True)
    threading.Thread(target=httpd.serve_forever, daemon=True).start()
    return httpd


def serve_nginx(d, name):
    """nginx over TLS with HTTP/2 on a free port, serving BODY as /list.xml."""
    binary = "/usr/sbin/nginx" if os.path.exists("/usr/sbin/nginx") else shutil.which("nginx")
    if binary is None:
        return None, 0
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    root = os.path.join(d, "nginx")
    os.makedirs(os.path.join(root, "www"), exist_ok=True)
    with open(os.path.join(root, "www", "list.xml"), "wb") as f:
        f.write(BODY)
    with open(os.path.join(root, "nginx.conf"), "w") as f:
        f.write(("daemon off;\nmaster_process off;\npid {r}/nginx.pid;\nerror_log {r}/error.log;\n"
                 "events {{ worker_connections 64; }}\nhttp {{\n"
                 "  log_format protocol '$server_protocol $status';\n  access_log {r}/access.log protocol;\n"
                 "  client_body_temp_path {r}/body;\n  proxy_temp_path {r}/proxy;\n"
                 "  fastcgi_temp_path {r}/fastcgi;\n  uwsgi_temp_path {r}/uwsgi;\n  scgi_temp_path {r}/scgi;\n"
                 "  server {{\n    listen 127.0.0.1:{p} ssl http2;\n    ssl_certificate {d}/{n}.pem;\n"
                 "    ssl_certificate_key {d}/{n}.key;\n    root {r}/www;\n  }}\n}}\n").format(
                     r=root, p=port, d=d, n=name))
    process = subprocess.Popen([binary, "-p", root, "-c", os.path.join(root, "nginx.conf")],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(100):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return process, port
        except OSError:
            if process.poll() is not None:
                return None, 0
            threading.Event().wait(0.05)
    process.kill()
    return None, 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--wine", required=True)
    parser.add_argument("--probe", required=True)
    args = parser.parse_args()
    failures = []
    with tempfile.TemporaryDirectory() as d:
        make_certificates(d)
        cases = [("good", True), ("self", False), ("other", False), ("expired", False), ("offline", True)]
        for name, accepted in cases:
            httpd = serve(d, name)
            url = "https://localhost:%d/list.xml" % httpd.server_address[1]
            run = subprocess.run([args.wine, args.probe, "--trust", os.path.join(d, "ca.der"), url],
                                 capture_output=True, text=True, timeout=120)
            httpd.shutdown()
            httpd.server_close()
            out = run.stdout.replace("\r", "")
            want = ("manifest status=200 failed=0 body=%d\nfile body=1\n" % len(BODY) if accepted else
                    "manifest status=0 failed=1 body=0\nfile body=0\n")
            verdict = "ok" if out == want else "FAILED"
            print("%-8s %s: %s" % (name, verdict, out.strip().replace("\n", "; ")))
            if out != want:
                failures.append(name)
                print("  wanted: " + want.strip().replace("\n", "; ") + "\n  stderr: " + run.stderr[-2000:])
        # Redirects from the TLS server: to plain http refused before any request
        # reaches the plain server, to https followed.
        plain_paths = []

        class Plain(Handler):
            def do_GET(self):
                plain_paths.append(self.path)
                Handler.do_GET(self)

        plain = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Plain)
        threading.Thread(target=plain.serve_forever, daemon=True).start()
        httpd = serve(d, "good")
        tls_port = httpd.server_address[1]
        refused = "manifest status=%d failed=1 body=0\nfile body=0\n"
        for target, accepted in (("http://127.0.0.1:%d/list.xml" % plain.server_address[1], False),
                                 ("https://localhost:%d/list.xml" % tls_port, True)):
            Handler.redirect_to = target
            url = "https://localhost:%d/moved.xml" % tls_port
            run = subprocess.run([args.wine, args.probe, "--trust", os.path.join(d, "ca.der"), url],
                                 capture_output=True, text=True, timeout=120)
            out = run.stdout.replace("\r", "")
            if accepted:
                ok = out == "manifest status=200 failed=0 body=%d\nfile body=1\n" % len(BODY)
            else:
                ok = out in (refused % 0, refused % 302) and plain_paths == []
            print("redirect to %-5s %s: %s" % (target.split(":")[0], "ok" if ok else "FAILED",
                                                out.strip().replace("\n", "; ")))
            if not ok:
                failures.append("redirect to " + target)
                print("  plain server asked for %s\n  stderr: %s" % (plain_paths, run.stderr[-2000:]))
        httpd.shutdown()
        httpd.server_close()
        plain.shutdown()
        plain.server_close()
        # A transfer that breaks off over TLS is continued with a range request.
        httpd = serve(d, "good")
        url = "https://localhost:%d/large.bin" % httpd.server_address[1]
        run = subprocess.run([args.wine, args.probe, "--trust", os.path.join(d, "ca.der"), "--resume",
                              hashlib.md5(LARGE).hexdigest(), url], capture_output=True, text=True, timeout=120, cwd=d)
        httpd.shutdown()
        httpd.server_close()
        out = run.stdout.replace("\r", "")
        want = "first body=0 spool=%d\nsecond body=1 spool=%d\n" % (CUT_AT, len(LARGE))
        with open(os.path.join(d, "resumed.bin.corvane-part"), "rb") as f:
            whole = f.read() == LARGE
        ok = out == want and whole and Handler.ranges == ["", "bytes=%d-" % CUT_AT]
        print("resume   %s: %s; ranges asked %s" % ("ok" if ok else "FAILED", out.strip().replace("\n", "; "),
                                                  Handler.ranges))
        if not ok:
            failures.append("resume")
            print("  wanted: " + want.strip().replace("\n", "; ") + "\n  stderr: " + run.stderr[-2000:])
        # A server that speaks HTTP/2: the file arrives; under Wine over HTTP/1.1.
        nginx, port = serve_nginx(d, "good")
        if nginx is None:
            print("http2    skipped: nginx is not installed (scripts/packages/tools.txt)")
        else:
            run = subprocess.run([args.wine, args.probe, "--trust", os.path.join(d, "ca.der"), "--protocol",
                                  "https://localhost:%d/list.xml" % port], capture_output=True, text=True, timeout=120)
            nginx.send_signal(signal.SIGTERM)
            nginx.wait()
            out = run.stdout.replace("\r", "")
            with open(os.path.join(d, "nginx", "access.log")) as f:
                served = f.read().split("\n")[0]
            want = "http2=1 file body=1 protocol=one at a time\n"
            ok = out == want and served == "HTTP/1.1 200"
            print("http2    %s: %s; nginx served %s" % ("ok" if ok else "FAILED", out.strip(), served))
            if not ok:
                failures.append("http2")
                print("  wanted: " + want.strip() + "\n  stderr: " + run.stderr[-2000:])
    if failures:
        print("refused or accepted wrongly: " + ", ".join(failures))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
