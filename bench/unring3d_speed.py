"""Time and memory of the 3-D correction against its targets.

    python bench/unring3d_speed.py [--quick] [--runs 5]

1. A (1, 128, 128, 128) volume: quorvel_tools.unring3d against the slice-wise quorvel.unring(pfv=1.0) of the
   same volume, both on 2 workers (target: at most 1.7x), and unring3d on 2 workers against 1 (target: at
   least 1.8x faster). Runs alternate between the calls compared; the median of each is kept.
2. Extra resident memory of one unring3d call on a (1, 256, 256, 256) volume, measured in a fresh interpreter
   as bench/peak_memory.py measures quorvel.unring (target: at most 3x the input's bytes).

--quick checks the harness on smaller volumes and fewer runs; its numbers mean little. Prints markdown tables,
each target marked met or missed.
"""

import argparse
import ctypes
import json
import os
import statistics
import subprocess
import sys
import time

import numpy as np
from peak_memory import reset_peak, status_kib
from run_bench import busy_jiffies

import quorvel
from quorvel_tools import unring3d
from quorvel_tools.io.quiet import descriptor_1_hidden

RATIO_LIMIT = 1.7
SPEEDUP_TARGET = 1.8
MEMORY_LIMIT = 3.0


def volume(shape, seed=5):
    rng = np.random.default_rng(seed)
    data = np.empty(shape)
    # Volume by volume, so that no temporary the size of the whole input raises a memory baseline.
    for v in range(shape[0]):
        data[v] = 0.25 + rng.random(shape[1:])
    return data


def silenced(call):
    """Runs call with file descriptor 1 (where quorvel.unring prints its parameters) sent to /dev/null."""
    with descriptor_1_hidden():
        return call()


def timed(call, workers):
    os.environ["QUORVEL_NUM_THREADS"] = str(workers)
    start = time.perf_counter()
    call()
    return time.perf_counter() - start


def own_ticks():
    times = os.times()
    return (times.user + times.system) * os.sysconf("SC_CLK_TCK")


def speed(shape, runs):
    data = volume(shape)
    calls = {
        "slice-wise, 2 workers": (lambda: silenced(lambda: quorvel.unring(data.copy(), pfv=1.0)), 2),
        "3-D, 2 workers": (lambda: unring3d(data), 2),
        "3-D, 1 worker": (lambda: unring3d(data), 1),
    }
    samples = {name: [] for name in calls}
    for name, (call, workers) in calls.items():
        timed(call, workers)  # warm-up: code, codelets and pages mapped in
    busy_before, total_before = busy_jiffies()
    own_before = own_ticks()
    for _ in range(runs):
        for name, (call, workers) in calls.items():
            samples[name].append(timed(call, workers))
    busy_after, total_after = busy_jiffies()
    others = max(0.0, (busy_after - busy_before - (own_ticks() - own_before)) / (total_after - total_before))
    medians = {name: statistics.median(times) for name, times in samples.items()}
    spreads = {name: (max(times) - min(times)) / medians[name] for name, times in samples.items()}
    ratio = medians["3-D, 2 workers"] / medians["slice-wise, 2 workers"]
    speedup = medians["3-D, 1 worker"] / medians["3-D, 2 workers"]
    print(
        f"Time of one call on {shape}, median of {runs} alternating runs (spread: range over median); other "
        f"processes used {others:.0%} of the machine's CPU meanwhile:\n"
    )
    print("| call | median s | spread | result | target |")
    print("|---|---:|---:|---:|---|")
    name = "slice-wise, 2 workers"
    print(f"| {name} | {medians[name]:.3f} | {spreads[name]:.0%} | | |")
    print(
        f"| 3-D, 2 workers | {medians['3-D, 2 workers']:.3f} | {spreads['3-D, 2 workers']:.0%} | "
        f"{ratio:.2f}× slice-wise | ≤ {RATIO_LIMIT} {'✓' if ratio <= RATIO_LIMIT else '✗'} |"
    )
    print(
        f"| 3-D, 1 worker | {medians['3-D, 1 worker']:.3f} | {spreads['3-D, 1 worker']:.0%} | "
        f"2 workers {speedup:.2f}× faster | ≥ {SPEEDUP_TARGET} {'✓' if speedup >= SPEEDUP_TARGET else '✗'} |"
    )


def memory_child(shape):
    """In a fresh interpreter: extra resident memory of one call, after a warm-up call on one slice."""
    data = volume(shape)
    warm = np.ones((1, 1) + shape[2:])
    unring3d(warm)
    del warm
    # The warm-up's freed memory goes back to the system, or the measured call would reuse it unseen.
    ctypes.CDLL(None).malloc_trim(0)
    before = status_kib("VmRSS")
    reset_peak()
    result = unring3d(data)
    peak = status_kib("VmHWM")
    del result
    print(json.dumps({"input_bytes": data.nbytes, "extra_bytes": (peak - before) * 1024}))


def memory(shape):
    child = subprocess.run(
        [sys.executable, __file__, "--memory-child", ",".join(map(str, shape))],
        check=True,
        capture_output=True,
        text=True,
    )
    measured = json.loads(child.stdout)
    ratio = measured["extra_bytes"] / measured["input_bytes"]
    print(f"\nExtra resident memory of one call on {shape}, on the workers the module picks itself:\n")
    print("| shape | input MB | extra peak MB | × input | target |")
    print("|---|---:|---:|---:|---|")
    print(
        f"| {shape} | {measured['input_bytes'] / 1e6:.1f} | {measured['extra_bytes'] / 1e6:.1f} | {ratio:.3f} | "
        f"≤ {MEMORY_LIMIT} {'✓' if ratio <= MEMORY_LIMIT else '✗'} |"
    )


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="small volumes and 2 runs: checks the harness only")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--memory-child", metavar="SHAPE", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.memory_child:
        memory_child(tuple(int(n) for n in args.memory_child.split(",")))
        return
    speed((1, 48, 48, 48) if args.quick else (1, 128, 128, 128), 2 if args.quick else args.runs)
    memory((1, 64, 64, 64) if args.quick else (1, 256, 256, 256))


if __name__ == "__main__":
    main()
