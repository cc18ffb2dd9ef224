#!/usr/bin/env python3
"""TLS servers the Windows request layer must refuse, run under Wine.

Makes a test root and server certificates with OpenSSL's command line, serves
each on loopback with Python's TLS server, and runs tls_probe.exe (which trusts
the test root in its throw-away prefix) against it: the manifest request and
the file request must both fail for a self-signed server, a certificate naming
another host and an expired one, and both succeed for a good chain.
"""
import argparse
import http.server
import os
import ssl
import subprocess
import sys
import tempfile
import threading

BODY = b"release bytes\n"


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_certificates(d):
    ext = os.path.join(d, "ext.cnf")
    with open(ext, "w") as f:
        f.write("[good]\nsubjectAltName=DNS:localhost\nextendedKeyUsage=serverAuth\n"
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
    leaf("other", "other")
    leaf("expired", "good", "20200101000000Z", "20200201000000Z")
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=localhost",
            "-addext", "subjectAltName=DNS:localhost", "-keyout", "self.key", "-out", "self.pem", cwd=d)


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Length", str(len(BODY)))
        self.end_headers()
        self.wfile.write(BODY)

    def log_message(self, *a):
        pass


def serve(d, name):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(d, name + ".pem"), os.path.join(d, name + ".key"))
    httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    httpd.socket = context.wrap_socket(httpd.socket, server_side=True)
    threading.Thread(target=httpd.serve_forever, daemon=True).start()
    return httpd


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--wine", required=True)
    parser.add_argument("--probe", required=True)
    args = parser.parse_args()
    failures = []
    with tempfile.TemporaryDirectory() as d:
        make_certificates(d)
        cases = [("good", True), ("self", False), ("other", False), ("expired", False)]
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
    if failures:
        print("refused or accepted wrongly: " + ", ".join(failures))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
