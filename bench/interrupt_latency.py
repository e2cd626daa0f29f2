"""How soon Ctrl-C stops a long call of quorvel.unring and of quorvel_tools.unring3d.

    python bench/interrupt_latency.py [--quick] [--runs 5]

A helper process sends SIGINT to this one about a second into the call and notes when it did (on
CLOCK_MONOTONIC, which all processes share); the latency is the time from there until the call has raised
KeyboardInterrupt. The calls: 4000 slices of 64x64 for unring (6/8 partial Fourier, the defaults), 4 volumes of
128^3 for unring3d, both on the workers the module picks itself; each would take several seconds, and only its
first second or so is run. Target: at most 0.2 s in every run. --quick makes one run of each; prints a markdown
table, the target marked met or missed.
"""

import argparse
import os
import statistics
import subprocess
import sys
import time

import numpy as np

import quorvel
from quorvel_tools import unring3d
from quorvel_tools.io.quiet import descriptor_1_hidden

LATENCY_LIMIT = 0.2
SIGNAL_AFTER = 1.0

SENDER = """\
import os, signal, sys, time
time.sleep(float(sys.argv[2]))
sent = time.monotonic()
os.kill(int(sys.argv[1]), signal.SIGINT)
print(sent)
"""


def latency(call):
    """Seconds from SIGINT to KeyboardInterrupt out of call."""
    sender = subprocess.Popen(
        [sys.executable, "-c", SENDER, str(os.getpid()), str(SIGNAL_AFTER)], stdout=subprocess.PIPE, text=True
    )
    try:
        call()
    except KeyboardInterrupt:
        caught = time.monotonic()
    else:
        sender.kill()
        raise SystemExit("the call ended before the signal: make it longer")
    return caught - float(sender.communicate()[0])


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="one run of each: checks the harness only")
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()
    runs = 1 if args.quick else args.runs

    rng = np.random.default_rng(7)
    slices = 0.25 + rng.random((4, 1000, 64, 64))
    volumes = 0.25 + rng.random((4, 128, 128, 128))
    calls = {
        "unring, 4000 slices of 64×64": lambda: quorvel.unring(slices.copy()),
        "unring3d, 4 volumes of 128³": lambda: unring3d(volumes),
    }
    print(f"Seconds from SIGINT to KeyboardInterrupt, {SIGNAL_AFTER} s into the call, {runs} run(s) each:\n")
    print("| call | median s | max s | target |")
    print("|---|---:|---:|---|")
    for name, call in calls.items():
        with descriptor_1_hidden():
            delays = [latency(call) for _ in range(runs)]
        worst = max(delays)
        print(
            f"| {name} | {statistics.median(delays):.3f} | {worst:.3f} | "
            f"≤ {LATENCY_LIMIT} {'✓' if worst <= LATENCY_LIMIT else '✗'} |"
        )


if __name__ == "__main__":
    main()
