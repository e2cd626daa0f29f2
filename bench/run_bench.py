"""Runs the benchmark programs and the memory probe and prints one markdown table with the targets.

    python bench/run_bench.py --build-dir build/bench [--quick] [--page docs/performance.md]

Times come from quorvel_time (run_unring on a chosen worker count, the transform floor alongside in the same
process); memory from peak_memory.py in a fresh interpreter per measurement. The table and the raw samples are
written to the build directory; with --page the table also replaces the page's "module" section.
"""

import argparse
import datetime
import json
import os
import platform
import resource
import statistics
import subprocess
import sys
import time
from pathlib import Path

from page import replace_section

from quorvel_tools.parameters import FRACTIONS

HERE = Path(__file__).resolve().parent

# Shape and runs: the smaller volume takes under a second a run, so more runs steady its median cheaply.
FULL = {"shapes": [((32, 60, 96, 96), 5), ((4, 20, 128, 128), 11)]}
# For checking the harness itself: same matrix, small volumes, few runs; the numbers mean little.
QUICK = {"shapes": [((2, 10, 96, 96), 3), ((1, 10, 128, 128), 3)]}

PFVS = tuple(FRACTIONS)
WORKERS = (2, 1)

FLOOR_LIMIT = 2.0
OWN_FULL_LIMIT = {0.75: 1.6, 0.875: 2.5, 0.625: 2.5}
SPEEDUP_TARGET = 1.85
MEMORY_LIMIT = 1.25

TARGETS = (
    f"Targets: full Fourier ≤ {FLOOR_LIMIT}× the floor on 2 workers; 6/8 ≤ {OWN_FULL_LIMIT[0.75]}× and "
    f"5/8, 7/8 ≤ {OWN_FULL_LIMIT[0.625]}× our own full-Fourier time; 2 workers ≥ {SPEEDUP_TARGET}× faster "
    f"than 1; extra memory ≤ {MEMORY_LIMIT}× the input's bytes. ✓ met, ✗ missed."
)


def cpu_model():
    with open("/proc/cpuinfo") as cpuinfo:
        for line in cpuinfo:
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    return platform.processor() or "unknown CPU"


def busy_jiffies():
    """Busy and total CPU time of the whole machine, in clock ticks."""
    with open("/proc/stat") as stat:
        fields = [int(n) for n in stat.readline().split()[1:]]
    idle = fields[3] + fields[4]
    return sum(fields) - idle, sum(fields)


def children_cpu_seconds():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


class LoadMeter:
    """Share of the machine's CPU that others used while the benchmark ran: their work slows ours."""

    def __init__(self):
        self.busy, self.total = busy_jiffies()
        self.ours = children_cpu_seconds()
        self.loadavg = os.getloadavg()[0]

    def others_share(self):
        busy, total = busy_jiffies()
        ticks = os.sysconf("SC_CLK_TCK")
        ours = (children_cpu_seconds() - self.ours) * ticks
        return max(0.0, (busy - self.busy - ours) / max(1, total - self.total))


def run_timings(build_dir, shape, workers, runs):
    command = [
        str(build_dir / "quorvel_time"),
        "--shape", ",".join(map(str, shape)),
        "--workers", str(workers),
        "--runs", str(runs),
        "--pfv", ",".join(map(str, PFVS)),
        "--phase", "0,1",
    ]  # fmt: skip
    print("running", " ".join(command), file=sys.stderr, flush=True)
    floor, unring = [], {}
    with subprocess.Popen(command, stdout=subprocess.PIPE, text=True) as process:
        for line in process.stdout:
            if line.startswith("#"):
                continue
            kind, pfv, phase, run, seconds = line.rstrip("\n").split("\t")
            # A long run should show that it moves.
            print(f"  run {run}: {kind} {pfv} {'phase' if phase == '1' else ''} {float(seconds):.3f} s",
                  file=sys.stderr, flush=True)
            if kind == "floor":
                floor.append(float(seconds))
            else:
                unring.setdefault((float(pfv), phase == "1"), []).append(float(seconds))
    if process.returncode != 0:
        raise subprocess.CalledProcessError(process.returncode, command)
    return floor, unring


def run_memory(shape, with_phase):
    command = [sys.executable, str(HERE / "peak_memory.py"), "--shape", ",".join(map(str, shape))]
    if with_phase:
        command.append("--phase")
    print("running", " ".join(command[1:]), file=sys.stderr, flush=True)
    return json.loads(subprocess.run(command, check=True, capture_output=True, text=True).stdout)


def mark(value, ok, digits=2):
    return f"{value:.{digits}f} {'✓' if ok else '✗'}"


def spread(samples):
    """Range of the runs over their median: a large one says the machine was busy."""
    return 100 * (max(samples) - min(samples)) / statistics.median(samples)


def shape_text(shape):
    return "(" + ", ".join(map(str, shape)) + ")"


def timing_table(results):
    rows = [
        "| shape | workers | partial Fourier | phase | median s | spread | floor s | × floor | × own full Fourier "
        "| 2 vs 1 worker |",
        "|---|---:|---|---|---:|---:|---:|---:|---:|---:|",
    ]
    for entry in results:
        shape, workers = tuple(entry["shape"]), entry["workers"]
        floor = statistics.median(entry["floor"])
        for pfv in PFVS:
            for with_phase in (False, True):
                samples = entry["unring"][(pfv, with_phase)]
                t = statistics.median(samples)
                ratio = t / floor
                floor_cell = mark(ratio, ratio <= FLOOR_LIMIT) if pfv == 1.0 and workers == 2 else f"{ratio:.2f}"
                own_cell = "—"
                if pfv != 1.0:
                    own = t / statistics.median(entry["unring"][(1.0, with_phase)])
                    own_cell = mark(own, own <= OWN_FULL_LIMIT[pfv])
                speed_cell = "—"
                single = next((e for e in results if tuple(e["shape"]) == shape and e["workers"] == 1), None)
                if workers == 2 and single is not None:
                    speedup = statistics.median(single["unring"][(pfv, with_phase)]) / t
                    speed_cell = mark(speedup, speedup >= SPEEDUP_TARGET)
                rows.append(
                    f"| {shape_text(shape)} | {workers} | {FRACTIONS[pfv]} | {'yes' if with_phase else 'no'} "
                    f"| {t:.3f} | {spread(samples):.0f}% | {floor:.3f} | {floor_cell} | {own_cell} | {speed_cell} |"
                )
    return rows


def memory_table(memory):
    rows = [
        "| shape | phase | input MB | extra peak MB | × input |",
        "|---|---|---:|---:|---:|",
    ]
    for entry in memory:
        m = entry["result"]
        rows.append(
            f"| {shape_text(entry['shape'])} | {'yes' if entry['phase'] else 'no'} "
            f"| {m['input_bytes'] / 1e6:.1f} | {m['extra_bytes'] / 1e6:.1f} "
            f"| {mark(m['ratio'], m['ratio'] <= MEMORY_LIMIT)} |"
        )
    return rows


def report(config, results, memory, machine):
    runs = " and ".join(f"{n} runs for {shape_text(shape)}" for shape, n in config["shapes"])
    lines = [
        f"Measured {machine['date']} on {machine['cpu']}, nproc {machine['nproc']}"
        f"{' (quick mode: small volumes, numbers only check the harness)' if config is QUICK else ''}. "
        f"Median of {runs} of `run_unring` per row, the transform floor timed in the same process on the "
        f"same workers (spread: range of the runs over their median); nsh 20, minW 1, maxW 3, pfdimf true. "
        f"Other processes used {machine['others_share'] * 100:.0f}% of the machine's CPU meanwhile (load "
        f"average {machine['loadavg_before']:.2f} before, {machine['loadavg_after']:.2f} after).",
        "",
        *timing_table(results),
        "",
        "Extra resident memory of one `quorvel.unring` call (peak during the call minus resident before it, "
        "after a warm-up call on one slice), full Fourier, on the worker count the module picks itself:",
        "",
        *memory_table(memory),
        "",
        TARGETS,
    ]
    return "\n".join(lines) + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build-dir", type=Path, default=Path("build/bench"))
    parser.add_argument("--quick", action="store_true", help="small volumes and 3 runs, to check the harness")
    parser.add_argument("--page", type=Path, help="replace the module section of this page with the table")
    args = parser.parse_args()
    config = QUICK if args.quick else FULL

    meter = LoadMeter()
    started = datetime.datetime.now().astimezone()
    results = []
    for shape, runs in config["shapes"]:
        for workers in WORKERS:
            floor, unring = run_timings(args.build_dir, shape, workers, runs)
            results.append({"shape": shape, "workers": workers, "floor": floor, "unring": unring})
    memory = [
        {"shape": shape, "phase": with_phase, "result": run_memory(shape, with_phase)}
        for shape, _ in config["shapes"]
        for with_phase in (False, True)
    ]
    machine = {
        "date": started.strftime("%Y-%m-%d %H:%M %Z"),
        "cpu": cpu_model(),
        "nproc": len(os.sched_getaffinity(0)),
        "others_share": meter.others_share(),
        "loadavg_before": meter.loadavg,
        "loadavg_after": os.getloadavg()[0],
        "minutes": (time.time() - started.timestamp()) / 60,
    }

    table = report(config, results, memory, machine)
    print(table)
    args.build_dir.mkdir(parents=True, exist_ok=True)
    (args.build_dir / "latest.md").write_text(table)
    raw = {
        "machine": machine,
        "timings": [
            {**r, "unring": [{"pfv": k[0], "phase": k[1], "seconds": v} for k, v in r["unring"].items()]}
            for r in results
        ],
        "memory": memory,
    }
    (args.build_dir / "latest.json").write_text(json.dumps(raw, indent=1))
    if args.page and not args.quick:
        replace_section(args.page, "module", table)


if __name__ == "__main__":
    main()
