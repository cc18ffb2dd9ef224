#!/usr/bin/env python3
"""The line bench (bench/lines.sh runs it): the updater and its peers over
emulated lines between two network namespaces.

Two namespaces, one for the server and one for the client, each with a tap
device of a vde_switch; the switches are joined by wirefilter, which delays
both directions and caps the rate (this kernel has no netem; never dpipe,
which damages packets). nginx in the server namespace serves the releases
over TLS on two addresses: one speaking HTTP/2 and HTTP/1.1, one HTTP/1.1
only. Every client runs in the client namespace in a mount namespace of its
own, where /etc/hosts names the server to ask and the system's CA bundle
also holds the bench's throw-away authority: nothing outside sees either.
Medians of the rounds; the line's limit (bytes / best rate + one round trip)
is a row of its own. Everything it made is removed at the end.

The `patch` kind is one 256 MiB pack with three 1 MiB regions overwritten,
its old version in the install folder (and beside each peer): the updater
patches it from its chunk index, zsync (plain HTTP/1.1 on port 8080: Debian's
zsync speaks no TLS) and casync (over TLS) from the old pack as their seed.
Its table adds the bytes nginx sent ($bytes_sent, headers included) and the
requests of each run, and the updater's patch requests from its run log.
"""
import argparse
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

SERVER_NS, CLIENT_NS = "cvl-srv", "cvl-cli"
SERVER_H2, SERVER_H1, CLIENT = "10.77.0.1", "10.77.0.3", "10.77.0.2"
HOST, PORT, PLAIN_PORT = "release.test", 8443, 8080
LINES = {
    # name: wirefilter arguments (delay each way in ms, +jitter; rate in bytes/s)
    "home": ["-d", "15+1", "-b", "12500000"],
    "fiber": ["-d", "5", "-b", "140000000"],
    # No delay and no cap: what is left is local work (for profiles).
    "bare": [],
}
RELEASES = {"small": (5000, 4096), "mixed": (200, 256 * 1024), "large": (1, 256 << 20)}
PATCH_SIZE, PATCH_REGIONS = 256 << 20, (20, 50, 80)  # percent of the pack where a 1 MiB region changes
STAMP = "bench_client_started"


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, **kw)


def netns(name, *cmd, **kw):
    return run(["ip", "netns", "exec", name, *cmd], **kw)


class Bench:
    def __init__(self, args):
        self.args = args
        self.work = tempfile.mkdtemp(prefix="corvane-lines.")
        os.chmod(self.work, 0o755)
        self.processes = []
        self.results = []

    # ---- the releases, the certificates ------------------------------------
    def make_releases(self):
        www = os.path.join(self.args.data, "lines-www")
        for kind, (count, size) in RELEASES.items():
            folder = os.path.join(www, kind)
            # The large file also gives the line's best rate.
            if os.path.exists(os.path.join(folder, "list.xml")) or (kind not in self.args.kinds and kind != "large"):
                continue
            os.makedirs(os.path.join(folder, "data"), exist_ok=True)
            for i in range(count):
                with open(os.path.join(folder, "data", "f%05d.bin" % i), "wb") as f:
                    f.write(os.urandom(size))
            run([self.args.manifest_tool, folder, "-o", os.path.join(folder, "list.xml")], stdout=subprocess.DEVNULL)
        self.make_patch_release(www)
        for folder in (self.args.data, www):
            os.chmod(folder, 0o755)
        self.www = www

    def make_patch_release(self, www):
        folder = os.path.join(www, "patch")
        self.old_pack = os.path.join(self.args.data, "lines-patch-old.pak")
        if "patch" not in self.args.kinds or os.path.exists(os.path.join(folder, "list.xml")):
            return
        os.makedirs(os.path.join(folder, "data"), exist_ok=True)
        new = os.path.join(folder, "data", "big.pak")
        with open(self.old_pack + ".tmp", "wb") as f:
            for _ in range(PATCH_SIZE >> 20):
                f.write(os.urandom(1 << 20))
        os.rename(self.old_pack + ".tmp", self.old_pack)
        shutil.copyfile(self.old_pack, new)
        with open(new, "r+b") as f:
            for at in PATCH_REGIONS:
                f.seek(PATCH_SIZE // (1 << 20) * at // 100 << 20)
                f.write(os.urandom(1 << 20))
        run([self.args.manifest_tool, folder, "-o", os.path.join(folder, "list.xml")], stdout=subprocess.DEVNULL)
        zsync = os.path.join(www, "patch-zsync")
        os.makedirs(zsync, exist_ok=True)
        run(["zsyncmake", "-u", "http://%s:%d/patch/data/big.pak" % (HOST, PLAIN_PORT), "-o",
             os.path.join(zsync, "big.pak.zsync"), new], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        casync = os.path.join(www, "patch-casync")
        os.makedirs(casync, exist_ok=True)
        run(["casync", "make", "--store=" + os.path.join(casync, "store"), os.path.join(casync, "big.caibx"), new],
            stdout=subprocess.DEVNULL)
        run(["chmod", "-R", "a+rX", www])

    def make_certificates(self):
        d = self.work

        def openssl(*a):
            run(["openssl", *a], cwd=d, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "1",
                "-subj", "/CN=Corvane line bench authority", "-keyout", "ca.key", "-out", "ca.pem")
        openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj", "/CN=" + HOST,
                "-keyout", "server.key", "-out", "server.csr")
        with open(os.path.join(d, "ext.cnf"), "w") as f:
            f.write("subjectAltName=DNS:%s\nextendedKeyUsage=serverAuth\n" % HOST)
        openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-days",
                "1", "-extfile", "ext.cnf", "-out", "server.pem")
        # The system's bundle and the bench's authority, seen only by the
        # bench's clients (bound over the system's in their mount namespace).
        with open(os.path.join(d, "bundle.pem"), "w") as f:
            with open("/etc/ssl/certs/ca-certificates.crt") as system:
                f.write(system.read())
            with open(os.path.join(d, "ca.pem")) as ca:
                f.write(ca.read())
        for name, address in (("h2", SERVER_H2), ("h1", SERVER_H1)):
            with open(os.path.join(d, "hosts-" + name), "w") as f:
                f.write("127.0.0.1 localhost\n%s %s\n" % (address, HOST))

    # ---- the namespaces and the line ----------------------------------------
    def make_namespaces(self):
        run(["ip", "netns", "add", SERVER_NS])
        run(["ip", "netns", "add", CLIENT_NS])
        for ns, tap, addresses in ((SERVER_NS, "cvltap0", [SERVER_H2, SERVER_H1]), (CLIENT_NS, "cvltap1", [CLIENT])):
            sock = os.path.join(self.work, tap + ".sock")
            pid = os.path.join(self.work, tap + ".pid")
            run(["vde_switch", "-s", sock, "-t", tap, "-d", "-p", pid])
            self.processes.append(pid)
            run(["ip", "link", "set", tap, "netns", ns])
            netns(ns, "ip", "link", "set", "lo", "up")
            netns(ns, "ip", "link", "set", tap, "up")
            for address in addresses:
                netns(ns, "ip", "addr", "add", address + "/24", "dev", tap)

    def start_line(self, line):
        self.stop_line()
        pid = os.path.join(self.work, "wirefilter.pid")
        run(["wirefilter", "-v", os.path.join(self.work, "cvltap0.sock") + ":" +
             os.path.join(self.work, "cvltap1.sock"), *LINES[line], "--daemon", "--pidfile", pid])
        for _ in range(100):
            if subprocess.run(["ip", "netns", "exec", CLIENT_NS, "ping", "-c", "1", "-W", "1", SERVER_H2],
                              stdout=subprocess.DEVNULL).returncode == 0:
                return
            time.sleep(0.1)
        raise RuntimeError("the line does not carry packets")

    def stop_line(self):
        stop_pidfile(os.path.join(self.work, "wirefilter.pid"))

    def start_nginx(self):
        d = os.path.join(self.work, "nginx")
        os.makedirs(d)
        conf = os.path.join(d, "nginx.conf")
        common = ("    ssl_certificate {w}/server.pem;\n    ssl_certificate_key {w}/server.key;\n"
                  "    root {www};\n").format(w=self.work, www=self.www)
        with open(conf, "w") as f:
            f.write(("worker_processes 2;\npid {d}/nginx.pid;\nerror_log {d}/error.log;\n"
                     "events {{ worker_connections 4096; }}\nhttp {{\n  log_format sent '$status $bytes_sent';\n"
                     "  access_log {d}/access.log sent;\n"
                     "  client_body_temp_path {d}/body;\n  proxy_temp_path {d}/proxy;\n"
                     "  fastcgi_temp_path {d}/fastcgi;\n  uwsgi_temp_path {d}/uwsgi;\n  scgi_temp_path {d}/scgi;\n"
                     "  default_type application/octet-stream;\n  sendfile on;\n  tcp_nopush on;\n"
                     "  keepalive_requests 1000000;\n  http2_max_concurrent_streams 128;\n"
                     # Debian 12's nginx offers TLS 1.2 at most unless told;
                     # content networks offer 1.3 (one round trip, and a
                     # session libcurl 7.88 resumes on a second connection).
                     "  ssl_protocols TLSv1.2 TLSv1.3;\n"
                     "  server {{\n    listen {h2}:{p} ssl http2;\n{c}  }}\n"
                     "  server {{\n    listen {h1}:{p} ssl;\n{c}  }}\n"
                     "  server {{\n    listen {h1}:{pp};\n    root {www};\n  }}\n}}\n").format(
                         d=d, h2=SERVER_H2, h1=SERVER_H1, p=PORT, pp=PLAIN_PORT, c=common, www=self.www))
        self.access_log = os.path.join(d, "access.log")
        user = "user root;\n" if os.geteuid() == 0 else ""
        with open(conf) as f:
            text = f.read()
        with open(conf, "w") as f:
            f.write(user + text)
        nginx = shutil.which("nginx") or "/usr/sbin/nginx"
        netns(SERVER_NS, nginx, "-p", d, "-c", conf)
        self.processes.append(os.path.join(d, "nginx.pid"))

    # ---- the clients ---------------------------------------------------------
    def client(self, protocol, cmd):
        """A command in the client namespace, seeing the server of protocol."""
        script = ('mount --bind "$0" /etc/hosts && mount --bind "$1" /etc/ssl/certs/ca-certificates.crt && '
                  'shift && exec "$@"')
        return ["ip", "netns", "exec", CLIENT_NS, "unshare", "-m", "sh", "-c", script,
                os.path.join(self.work, "hosts-" + protocol), os.path.join(self.work, "bundle.pem"), *cmd]

    def url_list(self, kind):
        folder = os.path.join(self.www, kind)
        paths = sorted(os.path.relpath(os.path.join(r, n), folder) for r, _, ns in os.walk(folder) for n in ns
                       if n != "list.xml" and not n.endswith(".corvane-chunks") and ".corvane-" not in n)
        lists = os.path.join(self.work, "lists-" + kind)
        os.makedirs(lists, exist_ok=True)
        base = "https://%s:%d/%s/" % (HOST, PORT, kind)
        with open(os.path.join(lists, "urls.txt"), "w") as f:
            f.writelines(base + p + "\n" for p in paths)
        with open(os.path.join(lists, "curl.cfg"), "w") as f:
            for p in paths:
                f.write('url = "%s"\noutput = "%s"\n' % (base + p, p))
        with open(os.path.join(lists, "aria2.txt"), "w") as f:
            for p in paths:
                f.write("%s\n  out=%s\n" % (base + p, p))
        return lists, len(paths), sum(os.path.getsize(os.path.join(folder, p)) for p in paths)

    def patch_peers(self):
        base = "https://%s:%d/patch-casync/" % (HOST, PORT)
        return {
            "zsync, HTTP/1.1 (plain)": ("h1", ["zsync", "-q", "-i", "old.pak", "-o", "big.pak", "http://%s:%d/patch-zsync/big.pak.zsync" % (HOST, PLAIN_PORT)]),
            "casync, HTTPS": ("h2", ["casync", "extract", "--store=" + base + "store", "--seed=old.pak", base + "big.caibx",
                                     "big.pak"]),
        }

    def peers(self, lists):
        curl = ["curl", "-sS", "--parallel", "--create-dirs", "-K", os.path.join(lists, "curl.cfg")]
        return {
            "curl, HTTP/1.1, 12 parallel": ("h1", curl[:3] + ["--http1.1", "--parallel-max", "12"] + curl[3:]),
            "curl, HTTP/2, 100 streams": ("h2", curl[:3] + ["--http2", "--parallel-max", "100"] + curl[3:]),
            "wget2, HTTP/2": ("h2", ["wget2", "-q", "--max-threads=12", "-i", os.path.join(lists, "urls.txt"), "-x",
                                     "-nH", "--no-hsts", "--no-hpkp"]),
            "aria2c, HTTP/1.1": ("h1", ["aria2c", "-q", "-j12", "-x1", "-i", os.path.join(lists, "aria2.txt"), "-d",
                                        ".", "--file-allocation=none", "--console-log-level=error",
                                        "--summary-interval=0", "--deferred-input=true"]),
        }

    def updater_run(self, protocol, kind, program):
        install = os.path.join(self.work, "install")
        shutil.rmtree(install, ignore_errors=True)
        os.makedirs(install)
        with open(os.path.join(install, "config.xml"), "w") as f:
            f.write("<channel>%s</channel>\n" % kind)
        client = os.path.join(install, self.args.client_name)
        shutil.copy2(self.args.client, client)
        if kind == "patch":
            os.makedirs(os.path.join(install, "data"))
            shutil.copyfile(self.old_pack, os.path.join(install, "data", "big.pak"))
        self.clear_log()
        start = time.monotonic_ns()
        rss = os.path.join(self.work, "rss")
        proc = subprocess.run(self.client(protocol, ["/usr/bin/time", "-f", "%M", "-o", rss, program]), cwd=install, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, timeout=600)
        try:
            with open(rss) as f:
                print("    peak RSS %s KiB" % f.read().strip().splitlines()[-1], flush=True)
        except (OSError, IndexError):
            pass
        if kind == "patch":
            self.note_patch(install)
        try:
            with open(os.path.join(install, STAMP)) as f:
                return (int(f.read()) - start) / 1e9, None
        except (OSError, ValueError):
            return None, "no client start (exit %d)" % proc.returncode

    def note_patch(self, install):
        """The patch's requests and reuse as the run log gives them."""
        try:
            with open(os.path.join(install, "corvane-updater.log")) as f:
                log = f.read()
        except OSError:
            return
        patched = re.findall(r"^patched: .*$", log, re.M)
        phases = re.findall(r"^phases: .*$", log, re.M)
        print("    %s" % (patched[-1] if patched else "not patched"), flush=True)
        if phases:
            print("    %s" % phases[-1], flush=True)

    def clear_log(self):
        open(self.access_log, "w").close()

    def served(self):
        """Bytes nginx sent and requests it answered since clear_log."""
        time.sleep(0.2)  # nginx writes each line as its request ends
        sent = requests = 0
        with open(self.access_log) as f:
            for line in f:
                parts = line.split()
                if len(parts) == 2:
                    sent += int(parts[1])
                    requests += 1
        return sent, requests

    def timed_peer(self, protocol, cmd, kind=None):
        out = os.path.join(self.work, "out")
        shutil.rmtree(out, ignore_errors=True)
        os.makedirs(out)
        if kind == "patch":
            shutil.copyfile(self.old_pack, os.path.join(out, "old.pak"))
        self.clear_log()
        start = time.monotonic()
        proc = subprocess.run(self.client(protocol, cmd), cwd=out, stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE, timeout=900)
        seconds = time.monotonic() - start
        return seconds, (None if proc.returncode == 0 else "exit %d: %s" % (proc.returncode, proc.stderr[-200:]))

    def rtt_and_rate(self):
        ping = subprocess.run(["ip", "netns", "exec", CLIENT_NS, "ping", "-c", "10", "-i", "0.2", SERVER_H2],
                              capture_output=True, text=True).stdout
        rtt = float(ping.strip().splitlines()[-1].split("=")[1].split("/")[0]) / 1000  # min of idle round trips
        url = "https://%s:%d/large/data/f00000.bin" % (HOST, PORT)
        best = 0.0
        for _ in range(2):
            out = subprocess.run(self.client("h1", ["curl", "-sS", "-o", "/dev/null", "-w", "%{speed_download}",
                                                    url]), capture_output=True, text=True).stdout
            best = max(best, float(out or 0))
        return rtt, best

    def measure(self):
        for line in self.args.lines:
            self.start_line(line)
            rtt, rate = self.rtt_and_rate()
            print("%s: RTT %.1f ms, best rate %.1f Mbit/s" % (line, rtt * 1000, rate * 8 / 1e6), flush=True)
            for kind in self.args.kinds:
                lists, count, total = self.url_list(kind)
                rows = {"line's limit": [total / rate + rtt]}
                tools = {"updater, HTTP/2": ("h2", self.args.updater), "updater, HTTP/1.1": ("h1", self.args.updater)}
                for variant in self.args.variant:
                    label, program = variant.split("=", 1)
                    tools["updater (%s), HTTP/2" % label] = ("h2", program)
                updaters = set(tools)
                if self.args.peers == "all":
                    tools.update(self.patch_peers() if kind == "patch" else self.peers(lists))
                skipped = set()
                sent_by = {}
                for round_no in range(self.args.rounds):
                    for name, (protocol, cmd) in tools.items():
                        if name in skipped:
                            continue
                        if name in updaters:
                            seconds, error = self.updater_run(protocol, kind, cmd)
                        else:
                            seconds, error = self.timed_peer(protocol, cmd, kind)
                        sent, requests = self.served()
                        sent_by.setdefault(name, []).append((sent, requests))
                        print("  %s %s %-28s %s, %.2f MB sent, %d requests" % (
                            line, kind, name, error or "%.2f s" % seconds, sent / 1e6, requests), flush=True)
                        if error:
                            skipped.add(name)
                            rows[name] = error
                            continue
                        rows.setdefault(name, []).append(seconds)
                    if round_no == 0:
                        # A peer far behind the fastest (aria2c on thousands of
                        # files) cannot change a ratio: one run of it is enough.
                        done = [v[0] for n, v in rows.items() if isinstance(v, list) and n != "line's limit"]
                        fastest = min(done) if done else float("inf")
                        skipped |= {n for n, v in rows.items()
                                    if isinstance(v, list) and n != "line's limit" and v[0] > 3 * fastest and v[0] > 10}
                if kind == "patch":
                    # The line's limit of a patch: the fewest bytes any tool had sent.
                    fewest = min(statistics.median(b for b, _ in v) for v in sent_by.values())
                    rows["line's limit"] = [fewest / rate + rtt]
                self.results.append({"line": line, "rtt": rtt, "rate": rate, "kind": kind, "files": count,
                                     "bytes": total, "rows": rows,
                                     "sent": {n: [statistics.median(b for b, _ in v), statistics.median(r for _, r in v)]
                                              for n, v in sent_by.items()}})
            self.stop_line()

    def report(self):
        limits = {}
        lines = ["| line (RTT idle, best rate) | release | " + " | ".join(self.columns()) + " |",
                 "|---|---|" + "---|" * len(self.columns())]
        for r in self.results:
            cells = []
            limit = r["rows"]["line's limit"][0]
            limits[(r["line"], r["kind"])] = limit
            for name in self.columns():
                v = r["rows"].get(name)
                if v is None:
                    cells.append("")
                elif isinstance(v, str):
                    cells.append("failed: " + v[:60])
                else:
                    median = statistics.median(v)
                    note = "" if name == "line's limit" else " (%.2fx)" % (median / limit)
                    runs = "" if len(v) == len(self.results) or len(v) > 1 or name == "line's limit" else ", 1 run"
                    cells.append("%.2f s%s%s" % (median, note, runs))
            lines.append("| %s: %.1f ms, %.0f Mbit/s | %s (%d files, %.1f MB) | %s |" % (
                r["line"], r["rtt"] * 1000, r["rate"] * 8 / 1e6, r["kind"], r["files"], r["bytes"] / 1e6,
                " | ".join(cells)))
        patches = [r for r in self.results if r["kind"] == "patch"]
        if patches:
            lines += ["", "Patch: bytes nginx sent and requests (medians), beside the times above.", "",
                      "| line | tool | time | bytes sent | requests |", "|---|---|---|---|---|"]
            for r in patches:
                for name, (sent, requests) in r["sent"].items():
                    v = r["rows"].get(name)
                    time_text = "%.2f s" % statistics.median(v) if isinstance(v, list) else "failed"
                    lines.append("| %s | %s | %s | %.2f MB | %d |" % (r["line"], name, time_text, sent / 1e6, requests))
        return "\n".join(lines)

    def columns(self):
        names = []
        for r in self.results:
            for n in r["rows"]:
                if n not in names:
                    names.append(n)
        return names

    def cleanup(self):
        for pid in reversed(self.processes):
            stop_pidfile(pid)
        self.stop_line()
        for ns in (CLIENT_NS, SERVER_NS):
            subprocess.run(["ip", "netns", "delete", ns], stderr=subprocess.DEVNULL)
        shutil.rmtree(self.work, ignore_errors=True)


def stop_pidfile(path):
    try:
        with open(path) as f:
            pid = int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return
    try:
        os.kill(pid, 15)
        for _ in range(50):
            os.kill(pid, 0)
            time.sleep(0.1)
    except ProcessLookupError:
        pass
    try:
        os.unlink(path)
    except OSError:
        pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--updater", required=True)
    parser.add_argument("--manifest-tool", required=True)
    parser.add_argument("--client", required=True)
    parser.add_argument("--client-name", required=True)
    parser.add_argument("--data", required=True)
    parser.add_argument("--lines", default="home,fiber")
    parser.add_argument("--kinds", default="small,mixed,large", help="also: patch")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--json", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--command", default="")
    # Other builds of the program to measure beside it: LABEL=PATH, repeated.
    parser.add_argument("--variant", action="append", default=[])
    parser.add_argument("--peers", default="all", help="all, or none: the updaters alone")
    args = parser.parse_args()
    args.lines = args.lines.split(",")
    args.kinds = args.kinds.split(",")
    bench = Bench(args)
    try:
        bench.make_releases()
        bench.make_certificates()
        bench.make_namespaces()
        bench.start_nginx()
        bench.measure()
    finally:
        bench.cleanup()
    table = bench.report()
    with open(args.json, "w") as f:
        json.dump(bench.results, f, indent=1)
    with open(args.out, "w") as f:
        f.write("# Line bench\n\n%s UTC; %s; nproc %s; load at the end %s\n\nCommand: `%s`\n\n"
                "Medians of %d rounds (a peer more than 3x behind the fastest and above 10 s: one run). "
                "Times to the client's start for the updater, whole runs for the peers; the ratio is to the "
                "line's limit (bytes / best rate + one idle round trip).\n\n%s\n" % (
                    time.strftime("%Y-%m-%d %H:%M", time.gmtime()), os.uname().nodename + " " + os.uname().release,
                    os.cpu_count(), open("/proc/loadavg").read().split()[0], args.command, args.rounds, table))
    print(table)
    return 0


if __name__ == "__main__":
    sys.exit(main())
