#!/usr/bin/env python3
"""Turns the benchmark results into one Markdown report (printed, and written to
--out): the end-to-end table with its ratios, the issue's targets against the
measurements, and the Google Benchmark figures, with the date, the machine and
its load."""
import argparse
import datetime
import json
import os
import platform
import statistics

MB = 1e6
MIB = 1024 * 1024


def machine():
    model = "unknown CPU"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
        with open("/proc/meminfo") as f:
            mem = int(f.readline().split()[1]) / 1024 / 1024
    except OSError:
        mem = 0
    return (f"{os.cpu_count()} cores ({model}; `nproc` {len(os.sched_getaffinity(0))}), {mem:.0f} GiB RAM, "
            f"Linux {platform.release()}")


def load_text(load):
    return "/".join(f"{x:.1f}" for x in load)


def group(runs):
    groups = {}
    for r in runs:
        groups.setdefault((r["kind"], r["mode"], r["tool"]), []).append(r)
    return groups


def median(values):
    return statistics.median(values) if values else float("nan")


def rate(value):
    return f"{value:,.1f}" if value < 100 else f"{value:,.0f}"


def is_scale(kind):
    return kind.startswith("scale")


def e2e_section(doc):
    runs = [r for r in doc["runs"] if not is_scale(r["kind"])]
    groups = group(runs)
    rows, summary = [], {}
    order = []
    for r in runs:
        key = (r["kind"], r["mode"], r["tool"])
        if key not in order:
            order.append(key)
    stats = {}
    for key in order:
        rs = [r for r in groups[key] if not r["error"]]
        stats[key] = {
            "n": len(rs),
            "errors": len(groups[key]) - len(rs),
            "seconds": median([r["seconds"] for r in rs]),
            "min": min((r["seconds"] for r in rs), default=float("nan")),
            "max": max((r["seconds"] for r in rs), default=float("nan")),
            "wall": median([r["wall"] for r in rs]),
            "rss": median([r["rss_kib"] for r in rs if r["rss_kib"]]) * 1024 / MIB if rs else float("nan"),
            "load": median([r["load"] for r in groups[key]]),
            "files": groups[key][0]["files"],
            "bytes": groups[key][0]["bytes"],
            "reference": groups[key][0]["reference"],
        }
    lines = [
        "| release | run | tool | time s (median) | min–max s | files/s | MB/s | peak RSS MiB | updater ÷ this |",
        "|---|---|---|---:|---:|---:|---:|---:|---:|",
    ]
    for key in order:
        kind, mode, tool = key
        s = stats[key]
        upd = stats.get((kind, mode, "updater"))
        if tool == "updater":
            refs = [(stats[k]["seconds"], k[2]) for k in order
                    if k[0] == kind and k[1] == mode and stats[k]["reference"] and stats[k]["n"]]
            if not refs and mode == "cold, display":
                # Against the same run headless: what the window costs.
                hidden = stats.get((kind, "cold", "updater"))
                refs = [(hidden["seconds"], "the same run headless")] if hidden and hidden["n"] else []
            best = min(refs) if refs else (float("nan"), "?")
            ratio = s["seconds"] / best[0] if s["n"] else float("nan")
            summary[(kind, mode)] = {"ratio": ratio, "best": best[1], "rss": s["rss"], "seconds": s["seconds"],
                                     "best_seconds": best[0],
                                     "failure": None if s["n"] else (groups[key][0]["error"] or "failed")[:100]}
            ratio_text = f"**{ratio:.2f}** (vs {best[1]})" if refs else ""
            label = "**updater** (to client start)"
        elif tool.startswith("updater"):
            ratio_text = ""
            label = tool + " (to client start)"
        else:
            ratio_text = f"{upd['seconds'] / s['seconds']:.2f}" if upd and upd["n"] else ""
            label = tool + ("" if s["reference"] else " (reference only)")
        err = f" ({s['errors']} of {s['n'] + s['errors']} failed)" if s["errors"] else ""
        if not s["n"]:
            lines.append(f"| {kind} | {mode} | {label} | failed: {groups[key][0]['error'][:120]} | | | | | |")
            continue
        lines.append(
            f"| {kind} | {mode} | {label}{err} | {s['seconds']:.3f} | {s['min']:.2f}–{s['max']:.2f} | "
            f"{rate(s['files'] / s['seconds'])} | {s['bytes'] / MB / s['seconds']:,.0f} | {s['rss']:.1f} | {ratio_text} |")
    return lines, summary, stats


SCALE_RUNS = [("cold", "updater", "cold"), ("no-op", "updater", "no-op, later run"),
              ("no-op", "updater, first run", "no-op, first run")]


def least_squares(points):
    """Slope and intercept of the line through (x, y) points."""
    n = len(points)
    mx = sum(x for x, _ in points) / n
    my = sum(y for _, y in points) / n
    sxx = sum((x - mx) ** 2 for x, _ in points)
    slope = sum((x - mx) * (y - my) for x, y in points) / sxx if sxx else float("nan")
    return slope, my - slope * mx


def scale_section(doc):
    """The scaling row: the updater over 20,000 / 100,000 / 300,000 listed files
    of 1 KiB, and what each listed file adds to its time and peak RSS."""
    runs = [r for r in doc["runs"] if is_scale(r["kind"])]
    if not runs:
        return []
    groups = group(runs)
    kinds = sorted({r["kind"] for r in runs}, key=lambda k: next(r["files"] for r in runs if r["kind"] == k))
    header = "| entries | manifest MB |" + "".join(f" {label} s | µs per file | peak RSS MB |" for *_, label in SCALE_RUNS)
    lines = ["## Cost per listed file", "",
             "The updater alone (headless) over releases of 1 KiB files in 1,000 folders; median of the rounds. "
             "Cold: empty install folder, to the client's start; no-op: every file current, the later run with "
             "the verification record and the first run without it. MB = 10^6 bytes.", "",
             header, "|---:|---:|" + "---:|---:|---:|" * len(SCALE_RUNS)]
    points = {label: [] for *_, label in SCALE_RUNS}
    for kind in kinds:
        some = next(r for r in runs if r["kind"] == kind)
        row = f"| {some['files']:,} | {some.get('manifest_bytes', 0) / MB:.1f} |"
        for mode, tool, label in SCALE_RUNS:
            all_runs = groups.get((kind, mode, tool), [])
            good = [r for r in all_runs if not r["error"]]
            if not good:
                why = all_runs[0]["error"][:60] if all_runs else "not run"
                row += f" failed: {why} | | |"
                continue
            seconds = median([r["seconds"] for r in good])
            rss = median([r["rss_kib"] for r in good if r["rss_kib"]]) * 1024
            failed = f" ({len(all_runs) - len(good)} failed)" if len(good) < len(all_runs) else ""
            row += f" {seconds:.3f}{failed} | {seconds / some['files'] * 1e6:.1f} | {rss / MB:.1f} |"
            points[label].append((some["files"], seconds, rss))
        lines.append(row)
    lines += ["", "What one more listed file costs (least squares over the sizes measured), and the line's value "
              "at no file:", "", "| run | time per file µs | peak RSS per file, bytes | peak RSS at no file, MB |",
              "|---|---:|---:|---:|"]
    for label, measured in points.items():
        if len(measured) < 2:
            continue
        time_slope, _ = least_squares([(n, t) for n, t, _ in measured])
        rss_slope, rss_at_zero = least_squares([(n, m) for n, _, m in measured])
        lines.append(f"| {label} | {time_slope * 1e6:.1f} | {rss_slope:,.0f} | {rss_at_zero / MB:.1f} |")
    return lines + [""]


def launch_targets(stats):
    """The everyday launch's targets, each a ratio within this one run."""
    def get(kind, mode, tool):
        s = stats.get((kind, mode, tool))
        return s if s and s["n"] else None

    def holds(ok):
        return "yes" if ok else "no"

    rows = []
    s = get("mixed", "no-op", "updater, later run, display")
    if s:
        rows.append(f"| later no-op `mixed` with a display ≤ 0.10 s to the client's start | {s['seconds']:.3f} s | "
                    f"{holds(s['seconds'] <= 0.10)} |")
    s, walk = get("small", "no-op", "updater"), get("small", "no-op", "metadata walk (find -printf size, times, inode)")
    if s and walk:
        ratio = s["seconds"] / walk["seconds"]
        rows.append(f"| later no-op `small` headless ≤ 3 × the metadata walk | {ratio:.2f} ({s['seconds']:.3f} s vs "
                    f"{walk['seconds']:.3f} s) | {holds(ratio <= 3)} |")
    for kind in ("small", "mixed"):
        first, before = get(kind, "no-op", "updater, first run"), get(kind, "no-op", "updater built without the record")
        if first and before:
            ratio = first["seconds"] / before["seconds"]
            rows.append(f"| first no-op `{kind}` (no record yet) no slower than the verify-only run without the record "
                        f"| {ratio:.2f} ({first['seconds']:.3f} s vs {before['seconds']:.3f} s) | "
                        f"{holds(ratio <= 1.0)} (within ±5 %: {holds(ratio <= 1.05)}) |")
    headless = [(s["rss"] * MIB / MB, f"{k[1]} `{k[0]}` {k[2]}") for k, s in stats.items()
                if s["n"] and k[1] in ("no-op", "verify") and k[2].startswith("updater") and "display" not in k[2]]
    if headless:
        worst = max(headless)
        rows.append(f"| a headless run's peak RSS ≤ 20 MB | at most {worst[0]:.1f} MB ({worst[1]}) | "
                    f"{holds(worst[0] <= 20)} |")
    shown, hidden = get("mixed", "cold, display", "updater"), get("mixed", "cold", "updater")
    if shown and hidden:
        ratio = shown["seconds"] / hidden["seconds"]
        rows.append(f"| cold `mixed` with a display ≤ 1.2 × the same run headless | {ratio:.2f} ({shown['seconds']:.2f} s "
                    f"vs {hidden['seconds']:.2f} s) | {holds(ratio <= 1.2)} |")
    return rows


def micro_rows(doc):
    rows = []
    for b in doc.get("benchmarks", []):
        if b.get("run_type") == "aggregate" or b.get("error_occurred"):
            continue
        scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[b.get("time_unit", "ns")]
        real, cpu = b["real_time"] * scale, b["cpu_time"] * scale
        basis = real if "/real_time" in b["name"] else cpu
        multi = "VerificationPool" in b["name"] or "Thread" in b["name"]
        name = b["name"].replace("/real_time", "").replace("/min_time:2.000", "").replace("/min_time:1.000", "")
        rates = []
        if "bytes_per_second" in b:
            per_iter = b["bytes_per_second"] * basis
            rates.append(f"{per_iter / real / MB:,.0f} MB/s" + ("" if multi else f" ({per_iter / cpu / MB:,.0f} per CPU s)"))
        if "items_per_second" in b:
            per_iter = b["items_per_second"] * basis
            unit = "files/s" if "Verification" in name else "/s"
            rates.append(f"{per_iter / real:,.0f} {unit}" + ("" if multi else f" ({per_iter / cpu:,.0f} per CPU s)"))
        if "per_request" in b:
            per_cpu = b["per_request"] * (cpu / basis)
            per_real = b["per_request"] * (real / basis)
            rates.append(f"{per_real * 1e9:,.0f} ns per request ({per_cpu * 1e9:,.0f} ns CPU)")
        rows.append((name, real, cpu, multi, "; ".join(rates), b))
    return rows


def fmt_time(seconds):
    if seconds >= 1:
        return f"{seconds:.2f} s"
    if seconds >= 1e-3:
        return f"{seconds * 1e3:.1f} ms"
    return f"{seconds * 1e6:.1f} µs"


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--e2e")
    p.add_argument("--micro")
    p.add_argument("--out", required=True)
    args = p.parse_args()
    e2e = json.load(open(args.e2e)) if args.e2e and os.path.exists(args.e2e) else None
    micro = json.load(open(args.micro)) if args.micro and os.path.exists(args.micro) else None

    when = datetime.datetime.fromtimestamp(e2e["started"] if e2e else datetime.datetime.now().timestamp())
    out = [f"# Benchmark results, {when:%Y-%m-%d %H:%M}", ""]
    out.append(f"Machine: {machine()}.  ")
    if e2e and e2e.get("label"):
        out.append(f"Measured: {e2e['label']}.  ")
    if micro:
        out.append(f"Load average before the micro benchmarks: {load_text(micro['context'].get('load_avg', []))}.  ")
    if e2e:
        out.append(f"Load average (1/5/15 min) before the end-to-end runs: {load_text(e2e['load_before'])}, "
                   f"after: {load_text(e2e['load_after'])}; they took {e2e['seconds'] / 60:.1f} min.  ")
    out.append(f"Command: `{os.environ.get('BENCH_COMMAND') or 'bench/run.sh'}` (see bench/README.md).")
    if os.environ.get("BENCH_NOTE"):
        out.append("")
        out.append(os.environ["BENCH_NOTE"])
    out.append("")

    summary, stats = {}, {}
    if e2e:
        lines, summary, stats = e2e_section(e2e)
        rounds = max(s["n"] + s["errors"] for s in stats.values())
        out += ["## End to end", "",
                f"Median of {rounds} runs. The updater's time is from its start to its client's start (it then waits "
                "1.5 s more before it exits, not counted); a peer's time is its whole run. The updater measured is "
                "the program as shipped (same build type, the GTK window host as its module beside it, same "
                "settings; only the server root is a loopback address). Cold: empty install folder, headless; "
                "cold, display: the same on a virtual display (Xvfb), the window shown. Verify: every file "
                "current, page cache warm, the verification record removed before each run (every file hashed). "
                "No-op: the everyday launch, every file current; **updater** there is a later run (record "
                "present, headless); first run: record removed; the build without the record hashes every file "
                "as before it existed. MB = 10^6 bytes. Ratio target: cold ≤ 1.0 against the fastest peer, "
                "verify ≤ 1.1 against md5sum on two processes.", ""]
        out += lines
        out.append("")
        out += scale_section(e2e)

    micro_list = micro_rows(micro) if micro else []
    out += ["## Targets", "", "| target | measured | holds |", "|---|---|---|"]
    for (kind, mode), s in summary.items():
        if s["failure"]:
            out.append(f"| {mode} `{kind}` | the updater failed: {s['failure']} | no |")
    summary = {k: v for k, v in summary.items() if not v["failure"]}
    for kind in ("small", "mixed", "large"):
        s = summary.get((kind, "verify"))
        if s:
            out.append(f"| verify-only `{kind}` ≤ 1.1 × md5sum on 2 processes | {s['ratio']:.2f} "
                       f"({s['seconds']:.2f} s vs {s['best_seconds']:.2f} s) | {'yes' if s['ratio'] <= 1.1 else 'no'} |")
    for kind in ("small", "mixed", "large"):
        s = summary.get((kind, "cold"))
        if s:
            out.append(f"| cold `{kind}` ≤ 1.0 × fastest peer | {s['ratio']:.2f} ({s['seconds']:.2f} s vs "
                       f"{s['best']} {s['best_seconds']:.2f} s) | {'yes' if s['ratio'] <= 1.0 else 'no'} |")
    s = summary.get(("large", "cold"))
    if s:
        out.append(f"| cold `large` peak RSS < 64 MiB | {s['rss']:.0f} MiB | {'yes' if s['rss'] < 64 else 'no'} |")
    out += launch_targets(stats)
    sched = {r[0]: r for r in micro_list if r[0].startswith("BM_SchedulerPerRequest<CompletionEvents>")}
    big = sched.get("BM_SchedulerPerRequest<CompletionEvents>/100000")
    small_peers = [s for (kind, mode, tool), s in stats.items()
                   if kind == "small" and mode == "cold" and s["reference"] and s["n"]]
    if big and small_peers:
        per_req = big[5]["per_request"] * (big[1] / big[2])  # wall seconds per request
        per_file = min(s["seconds"] for s in small_peers) / small_peers[0]["files"]
        share = per_req / per_file
        out.append(f"| scheduler: 100,000 files add < 5 % over the transfers | {per_req * 1e9:,.0f} ns per request "
                   f"against {per_file * 1e6:,.0f} µs per file for the fastest peer on `small`: "
                   f"{share * 100:.2f} % | {'yes' if share < 0.05 else 'no'} |")
    out.append("")

    if micro_list:
        out += ["## Micro benchmarks (Google Benchmark)", "",
                "Wall time per iteration; CPU time is the calling thread's (for the pool and thread starts only "
                "wall time means anything). On a loaded machine the per-CPU-second figures are the fairer "
                "measure of single-threaded code.", "",
                "| benchmark | wall | CPU | rate |", "|---|---:|---:|---|"]
        for name, real, cpu, multi, rates, _ in micro_list:
            out.append(f"| {name} | {fmt_time(real)} | {'—' if multi else fmt_time(cpu)} | {rates} |")
        out.append("")

    text = "\n".join(out)
    with open(args.out, "w") as f:
        f.write(text)
    print(text)


if __name__ == "__main__":
    main()
