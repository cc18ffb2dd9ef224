#!/usr/bin/env python3
"""Times the bench twin of the updater against its peers over releases served on
loopback, and writes the measurements as JSON (report.py turns them into the
table). Called by bench/e2e.sh, which makes the releases and runs nginx.

Every measured run starts after a sync, under /usr/bin/time -v (peak RSS); its
time is taken on CLOCK_MONOTONIC. For the updater the time that counts is the
time until its client started (the stand-in client writes its own start time on
the same clock), not the 1.5 s the updater waits afterwards. Tools run in turn
within each round, so a disturbance of the machine hits them alike."""
import argparse
import json
import os
import shlex
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from xml.etree import ElementTree

STAMP = "bench_client_started"
RECORD = ".corvane-verified"  # the verification record's default name


def updater_own_files(manifest_tool):
    """The files the updater keeps in an install folder for itself, as the
    manifest tool of the same build names them (the record, the serial, the run log)."""
    out = subprocess.run([manifest_tool, "--updater-files"], check=True, capture_output=True, text=True).stdout
    return set(out.split("\n")) - {""}


def release_files(root):
    """Relative paths (sorted) and total bytes of the files the release's
    manifest lists: what an install of it must hold. Whatever else the release
    folder holds (its manifest and signature, the chunk indexes published
    beside large files) is served, not installed."""
    paths = []
    for _, element in ElementTree.iterparse(os.path.join(root, "list.xml")):
        if element.tag == "file":
            paths.append(element.text.replace("\\", "/"))
        element.clear()
    paths.sort()
    return paths, sum(os.path.getsize(os.path.join(root, p)) for p in paths)


def count_files(root, skip=()):
    count, total = 0, 0
    for folder, _, names in os.walk(root):
        for name in names:
            full = os.path.join(folder, name)
            if os.path.relpath(full, root) in skip:
                continue
            count += 1
            total += os.path.getsize(full)
    return count, total


def peak_rss_kib(time_file):
    with open(time_file) as f:
        for line in f:
            if "Maximum resident set size" in line:
                return int(line.rsplit(":", 1)[1])
    return None


RUN_LIMIT = float(os.environ.get("BENCH_RUN_LIMIT", "60"))
STALL_LIMIT = float(os.environ.get("BENCH_STALL_LIMIT", "5"))


def cpu_ticks(pid):
    """CPU ticks used so far by pid and its children still running (0 if gone)."""
    total = 0
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        total = int(fields[11]) + int(fields[12])
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            for child in f.read().split():
                total += cpu_ticks(int(child))
    except (OSError, ValueError, IndexError):
        pass
    return total


def watch(proc, start, verdict):
    """Watchdog thread body: kills proc's process group when it has used no CPU
    for STALL_LIMIT seconds (a run that waits for ever) or has run RUN_LIMIT
    seconds, and says why in verdict. The caller's blocking wait keeps the
    measured time exact."""
    last, still_since = -1, time.monotonic()
    while proc.poll() is None:
        time.sleep(0.25)
        now = time.monotonic()
        ticks = cpu_ticks(proc.pid)
        if ticks != last:
            last, still_since = ticks, now
        why = None
        if now - still_since > STALL_LIMIT:
            why = f"hung: no CPU used for {STALL_LIMIT:.0f} s"
        elif (time.monotonic_ns() - start) / 1e9 > RUN_LIMIT:
            why = f"still running after {RUN_LIMIT:.0f} s"
        if why and proc.poll() is None:
            verdict.append(f"{why} (at {(time.monotonic_ns() - start) / 1e9:.1f} s): killed")
            os.killpg(proc.pid, signal.SIGKILL)
            return


def timed(cmd, cwd, env=None, stamp=False):
    """Runs cmd once, killing its process group after RUN_LIMIT seconds; returns
    seconds (to the client's start when stamp), wall seconds, peak RSS in KiB,
    the load average at the start and an error text (None when it went well)."""
    with tempfile.NamedTemporaryFile(prefix="bench-time-", delete=False) as t:
        time_file = t.name
    os.sync()
    load = os.getloadavg()[0]
    start = time.monotonic_ns()
    proc = subprocess.Popen(["/usr/bin/time", "-v", "-o", time_file] + cmd, cwd=cwd, env=env,
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                            start_new_session=True)
    verdict = []
    watchdog = threading.Thread(target=watch, args=(proc, start, verdict))
    watchdog.start()
    _, err = proc.communicate()
    end = time.monotonic_ns()
    watchdog.join()
    error = verdict[0] if verdict else None
    rss = peak_rss_kib(time_file)
    os.unlink(time_file)
    wall = (end - start) / 1e9
    seconds = wall
    if proc.returncode != 0 and not error:
        error = f"exit {proc.returncode}: {err.decode(errors='replace')[-300:]}"
    if stamp:
        try:
            with open(os.path.join(cwd, STAMP)) as f:
                seconds = (int(f.read().strip()) - start) / 1e9
        except (OSError, ValueError):
            error = error or "the client was not started"
    return {"seconds": seconds, "wall": wall, "rss_kib": rss, "load": load, "error": error}


class Bench:
    def __init__(self, args):
        self.args = args
        self.base = f"http://127.0.0.1:{args.port}/"
        self.env_headless = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        self.env_display = dict(self.env_headless, DISPLAY=args.display) if args.display else None
        self.results = []

    def log(self, text):
        print(text, flush=True)

    # ---- the updater -------------------------------------------------------
    def fresh_install(self, kind):
        install = os.path.join(self.args.work, "install-" + kind)
        shutil.rmtree(install, ignore_errors=True)
        os.makedirs(install)
        with open(os.path.join(install, "config.xml"), "w") as f:
            f.write(f"<channel>{kind}</channel>\n")
        client = os.path.join(install, self.args.client_name)
        shutil.copy2(self.args.client, client)
        os.chmod(client, 0o755)
        return install

    def run_updater(self, install, display=False, keep_record=False, program=None):
        """One run to the client's start. Without keep_record the verification
        record is removed first: the run hashes every file, as a first run does."""
        names = [STAMP] if keep_record else [STAMP, RECORD]
        for name in names:
            try:
                os.unlink(os.path.join(install, name))
            except FileNotFoundError:
                pass
        env = self.env_display if display else self.env_headless
        return timed([program or self.args.updater], install, env=env, stamp=True)

    def updaters(self):
        """The updater, its build with a channel key when one is measured, and any
        other build given to be measured beside it (another commit)."""
        builds = [("updater", self.args.updater)]
        if self.args.signed_updater:
            builds.append(("updater, signed", self.args.signed_updater))
        for variant in self.args.variant:
            label, program = variant.split("=", 1)
            builds.append((f"updater, {label}", program))
        return builds

    def in_turn(self, round_no):
        """The builds in a round's order: each goes first in turn, so that
        whatever the runs before leave behind falls on each alike."""
        builds = self.updaters()
        first = round_no % len(builds)
        return builds[first:] + builds[:first]

    def check_install(self, kind, install, files, total):
        own = {"config.xml", self.args.client_name, STAMP} | updater_own_files(self.args.manifest_tool)
        count, size = count_files(install, skip=own)
        if (count, size) != (len(files), total):
            return f"install holds {count} files, {size} bytes"
        return None

    # ---- the peers ---------------------------------------------------------
    def peer_lists(self, kind, files):
        lists = os.path.join(self.args.work, "lists-" + kind)
        os.makedirs(lists, exist_ok=True)
        urls = [self.base + kind + "/" + p for p in files]
        with open(os.path.join(lists, "curl.cfg"), "w") as f:
            for url, p in zip(urls, files):
                f.write(f'url = "{url}"\noutput = "{p}"\n')
        with open(os.path.join(lists, "urls.txt"), "w") as f:
            f.write("".join(u + "\n" for u in urls))
        with open(os.path.join(lists, "aria2.txt"), "w") as f:
            for url, p in zip(urls, files):
                f.write(f"{url}\n  out={p}\n")
        with open(os.path.join(lists, "files0"), "wb") as f:
            f.write(b"".join(p.encode() + b"\0" for p in files))
        return lists

    def cold_peers(self, lists):
        peers = {
            "curl": ["curl", "-sS", "--parallel", "--parallel-max", "12", "--create-dirs",
                     "-K", os.path.join(lists, "curl.cfg")],
            # The same without connection reuse: what a new connection per file costs.
            "curl, no reuse": ["curl", "-sS", "--parallel", "--parallel-max", "12", "--create-dirs",
                               "-H", "Connection: close", "-K", os.path.join(lists, "curl.cfg")],
        }
        if shutil.which("aria2c"):
            peers["aria2c"] = ["aria2c", "-q", "-j12", "-x1", "-i", os.path.join(lists, "aria2.txt"), "-d", ".",
                               "--file-allocation=none", "--auto-file-renaming=false", "--allow-overwrite=true",
                               "--console-log-level=error", "--summary-interval=0", "--deferred-input=true"]
        if shutil.which("wget2"):
            peers["wget2"] = ["wget2", "-q", "--max-threads=12", "-i", os.path.join(lists, "urls.txt"),
                              "-x", "-nH", "--cut-dirs=1", "--no-hsts", "--no-hpkp"]
            # The download followed by the digests the updater also computes, on
            # as many md5sum processes as there are files, up to the cores this
            # run may use: what a plain download that checks its files costs.
            files = sum(1 for _ in open(os.path.join(lists, "urls.txt")))
            processes = max(1, min(files, len(os.sched_getaffinity(0))))
            per_process = max(1, -(-files // processes))
            peers[f"wget2 + md5sum, {processes} processes"] = [
                "sh", "-c", " ".join(shlex.quote(a) for a in peers["wget2"]) +
                f" && find . -type f -print0 | xargs -0 -P{processes} -n{per_process} md5sum >/dev/null"]
        return peers

    # ---- rounds ------------------------------------------------------------
    def record(self, kind, mode, tool, run, files, total, reference):
        run.update(kind=kind, mode=mode, tool=tool, files=len(files), bytes=total, reference=reference)
        self.results.append(run)
        note = f"  ERROR {run['error']}" if run["error"] else ""
        self.log(f"  {kind:5} {mode:6} {tool:15} {run['seconds']:8.3f} s  "
                 f"rss {run['rss_kib'] or 0:>8} KiB  load {run['load']:.1f}{note}")

    def cold(self, kind, files, total, lists):
        peers = self.cold_peers(lists)
        out_root = os.path.join(self.args.work, "out-" + kind)
        checked = False
        first, once_only = {}, set()
        for round_no in range(self.args.rounds):
            for tool, updater in self.in_turn(round_no):
                install = self.fresh_install(kind)
                run = self.run_updater(install, program=updater)
                run["error"] = run["error"] or self.check_install(kind, install, files, total)
                if run["error"] and run["error"].startswith("hung"):
                    run["error"] += f"; {count_files(install)[0] - 2} of {len(files)} files were in place"
                if not checked and not run["error"]:
                    # The bytes themselves, once: every file must now be current.
                    check = subprocess.run([self.args.manifest_tool, "--check", install,
                                            os.path.join(self.args.www, kind, "list.xml")],
                                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
                    if check.returncode != 0:
                        run["error"] = "not current after the run: " + check.stdout.decode()[:200]
                    checked = True
                self.record(kind, "cold", tool, run, files, total, False)
            if self.env_display:
                # The same with a display: the window is made while the first
                # transfers run.
                shown = self.fresh_install(kind)
                run = self.run_updater(shown, display=True)
                run["error"] = run["error"] or self.check_install(kind, shown, files, total)
                self.record(kind, "cold, display", "updater", run, files, total, False)
                shutil.rmtree(shown, ignore_errors=True)
            for name, cmd in peers.items():
                if name in once_only:
                    continue
                if name == "curl, no reuse" and len(files) < 100:
                    continue  # a handful of connections: nothing to learn
                shutil.rmtree(out_root, ignore_errors=True)
                os.makedirs(out_root)
                run = timed(cmd, out_root)
                count, size = count_files(out_root)
                if not run["error"] and (count, size) != (len(files), total):
                    run["error"] = f"fetched {count} files, {size} bytes"
                # Gone before the next run's sync: it would write them out first
                # (a gigabyte for `large`), and the run after it would pay for it.
                shutil.rmtree(out_root, ignore_errors=True)
                self.record(kind, "cold", name, run, files, total, name != "curl, no reuse")
                first[name] = run
            if round_no == 0:
                # A peer far behind the fastest one (aria2c on many files) cannot
                # change a ratio: one run of it is enough, which keeps the whole
                # benchmark within minutes.
                done = [r["seconds"] for n, r in first.items() if not r["error"] and n != "curl, no reuse"]
                fastest = min(done) if done else float("inf")
                once_only = {n for n, r in first.items()
                             if r["error"] or (r["seconds"] > 3 * fastest and r["seconds"] > 10)}
        shutil.rmtree(out_root, ignore_errors=True)
        return install

    def current_install(self, kind, files):
        """An install folder holding the release's listed files: nothing to fetch."""
        install = self.fresh_install(kind)
        release = os.path.join(self.args.www, kind)
        listed = set(files)

        def unlisted(folder, names):
            return [n for n in names if not os.path.isdir(os.path.join(folder, n))
                    and os.path.relpath(os.path.join(folder, n), release) not in listed]

        shutil.copytree(release, install, dirs_exist_ok=True, ignore=unlisted)
        return install

    def verify(self, kind, files, total, lists):
        install = self.current_install(kind, files)
        per_process = (len(files) + 1) // 2
        md5 = ["sh", "-c", f"xargs -0 -P2 -n{per_process} md5sum <'{os.path.join(lists, 'files0')}' >/dev/null"]
        # One untimed run each first: the page cache holds every file after it.
        self.run_updater(install)
        timed(md5, install)
        for round_no in range(self.args.rounds):
            for tool, updater in self.in_turn(round_no):
                run = self.run_updater(install, program=updater)
                self.record(kind, "verify", tool, run, files, total, False)
            run = timed(md5, install)
            self.record(kind, "verify", "md5sum, 2 processes", run, files, total, True)
        return install

    def noop(self, kind, files, total, lists):
        """The launch a player makes every day: everything current. The updater's
        first run (no record), its later run (record present), with and without a
        display, the build without a record (every file hashed on every run, as
        before the record), beside what a quick check and a full check cost."""
        install = self.current_install(kind, files)
        per_process = (len(files) + 1) // 2
        release = os.path.join(self.args.www, kind)
        checks = {
            "metadata walk (find -printf size, times, inode)":
                ["sh", "-c", "find . -printf '%s %T@ %C@ %i\\n' >/dev/null"],
            "md5sum, 2 processes":
                ["sh", "-c", f"xargs -0 -P2 -n{per_process} md5sum <'{os.path.join(lists, 'files0')}' >/dev/null"],
        }
        if shutil.which("rsync"):
            checks["rsync -a --dry-run (quick check)"] = ["rsync", "-a", "--dry-run", "--exclude=/list.xml",
                                                         "--exclude=/" + RECORD, "--exclude=/config.xml",
                                                         "--exclude=/" + self.args.client_name,
                                                         "--exclude=/" + STAMP, release + "/", "./"]
        self.run_updater(install)
        for cmd in checks.values():
            timed(cmd, install)
        for _ in range(self.args.rounds):
            if self.args.updater_record_off:
                run = self.run_updater(install, program=self.args.updater_record_off)
                self.record(kind, "no-op", "updater built without the record", run, files, total, False)
            self.record(kind, "no-op", "updater, first run", self.run_updater(install), files, total, False)
            self.record(kind, "no-op", "updater", self.run_updater(install, keep_record=True), files, total, False)
            for tool, updater in self.updaters()[1:]:
                run = self.run_updater(install, keep_record=True, program=updater)
                self.record(kind, "no-op", tool, run, files, total, False)
            if self.env_display:
                run = self.run_updater(install, display=True)
                self.record(kind, "no-op", "updater, first run, display", run, files, total, False)
                run = self.run_updater(install, display=True, keep_record=True)
                self.record(kind, "no-op", "updater, later run, display", run, files, total, False)
            for name, cmd in checks.items():
                self.record(kind, "no-op", name, timed(cmd, install), files, total, True)
        return install

    def scale(self, kind, files, total):
        """The scaling row: the updater alone over a release of many small
        files, cold (empty install folder) and no-op (everything current: the
        later run, record present, and the first run, record removed), headless.
        Three sizes of it show what each listed file costs in time and memory."""
        for _ in range(self.args.rounds):
            install = self.fresh_install(kind)
            run = self.run_updater(install)
            run["error"] = run["error"] or self.check_install(kind, install, files, total)
            self.record(kind, "cold", "updater", run, files, total, False)
        if run["error"]:
            return install  # no current install to measure the no-op on
        self.run_updater(install)  # writes the record the later runs find
        for _ in range(self.args.rounds):
            self.record(kind, "no-op", "updater", self.run_updater(install, keep_record=True), files, total, False)
            self.record(kind, "no-op", "updater, first run", self.run_updater(install), files, total, False)
        return install

    def main(self):
        for kind in filter(None, self.args.kinds.split(",")):
            files, total = release_files(os.path.join(self.args.www, kind))
            lists = self.peer_lists(kind, files)
            self.log(f"{kind}: {len(files)} files, {total / 1e6:.0f} MB")
            shutil.rmtree(self.cold(kind, files, total, lists), ignore_errors=True)
            shutil.rmtree(self.verify(kind, files, total, lists), ignore_errors=True)
            if kind in self.args.noop_kinds.split(","):
                shutil.rmtree(self.noop(kind, files, total, lists), ignore_errors=True)
        for kind in filter(None, self.args.scale_kinds.split(",")):
            files, total = release_files(os.path.join(self.args.www, kind))
            manifest = os.path.getsize(os.path.join(self.args.www, kind, "list.xml"))
            self.log(f"{kind}: {len(files)} files, {total / 1e6:.0f} MB, manifest {manifest / 1e6:.1f} MB")
            first = len(self.results)
            shutil.rmtree(self.scale(kind, files, total), ignore_errors=True)
            for run in self.results[first:]:
                run["manifest_bytes"] = manifest
        return self.results


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--www", required=True)
    p.add_argument("--work", required=True)
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--updater", required=True)
    p.add_argument("--manifest-tool", required=True)
    p.add_argument("--client", required=True)
    p.add_argument("--client-name", default="client64")
    p.add_argument("--updater-record-off", default="", help="the same program built with UPDATER_VERIFY_RECORD=OFF")
    p.add_argument("--display", default="", help="an X display for the runs with a display")
    p.add_argument("--noop-kinds", default="small,mixed")
    p.add_argument("--kinds", default="small,mixed,large")
    p.add_argument("--scale-kinds", default="scale20k,scale100k,scale300k",
                   help="the scaling row's releases, measured for the updater alone (empty: none)")
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--json", required=True)
    p.add_argument("--signed-updater", default="",
                   help="the updater built with a channel key; measured beside the other")
    p.add_argument("--variant", action="append", default=[], metavar="LABEL=PATH",
                   help="another build of the updater, measured beside it in the same rounds")
    p.add_argument("--label", default="")
    args = p.parse_args()
    os.makedirs(args.work, exist_ok=True)
    load_before = os.getloadavg()
    started = time.time()
    results = Bench(args).main()
    doc = {
        "label": args.label,
        "started": started,
        "seconds": time.time() - started,
        "load_before": load_before,
        "load_after": os.getloadavg(),
        "runs": results,
    }
    with open(args.json, "w") as f:
        json.dump(doc, f, indent=1)
    # A peer that fails (aria2c past the time limit) leaves a gap in the table;
    # an updater run that fails is what the exit status reports.
    return 1 if any(r["error"] and r["tool"].startswith("updater") for r in results) else 0


if __name__ == "__main__":
    sys.exit(main())
