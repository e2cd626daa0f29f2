"""Saves the results of a fixed set of quorvel.unring calls, and compares a later build against them.

    python bench/outputs.py save [--file build/bench/reference_outputs.npz]
    python bench/outputs.py compare [--file build/bench/reference_outputs.npz]

Each call's magnitude and phase results, the caller's arrays after the call (they are converted in place) and
every line the call prints are kept. compare reports, per call, whether the arrays are identical bit for bit,
else their largest relative difference; it fails when a difference exceeds 1e-12 relative or any printed line
changed. Save before a change, compare after it. The printed lines name the worker count, so compare on a
machine with as many cores as the one that saved.
"""

import argparse
import contextlib
import itertools
import sys
import tempfile
from pathlib import Path

import numpy as np

import quorvel
from quorvel_tools.io.quiet import descriptor_1_to
from quorvel_tools.parameters import FRACTIONS

# Odd and even sides, square and not, a single slice and several volumes, and the benchmark's slice size.
SHAPES = ((1, 1, 32, 32), (2, 3, 24, 20), (1, 2, 17, 30), (1, 2, 96, 96))
PFVS = tuple(FRACTIONS)
TOLERANCE = 1e-12


def case_inputs(shape, seed):
    rng = np.random.default_rng(seed)
    y, x = np.meshgrid(np.linspace(-1, 1, shape[2]), np.linspace(-1, 1, shape[3]), indexing="ij")
    disc = ((y / 0.7) ** 2 + (x / 0.5) ** 2 <= 1.0).astype(float)
    data = 0.25 + disc + 0.02 * rng.standard_normal(shape)
    phase = np.broadcast_to(2.5 * np.sin(2.0 * x + y), shape) + 0.1 * rng.standard_normal(shape)
    return data, np.clip(phase, -3.1, 3.1)


@contextlib.contextmanager
def captured_stdout():
    """Captures what the module writes to file descriptor 1, where Python's sys.stdout cannot see it."""
    text = []
    with tempfile.TemporaryFile() as sink:
        try:
            with descriptor_1_to(sink):
                yield text
        finally:
            sink.seek(0)
            text.append(sink.read().decode())


def run_cases():
    """Yields (name, {label: array}) for every call of the set."""
    for index, (shape, pfv, with_phase, pfdimf) in enumerate(
        itertools.product(SHAPES, PFVS, (False, True), (True, False))
    ):
        data, phase = case_inputs(shape, index)
        with captured_stdout() as printed:
            if with_phase:
                magnitude, phase_out = quorvel.unring(data, phase, pfv=pfv, pfdimf=pfdimf, phase_flag=True)
            else:
                magnitude, phase_out = quorvel.unring(data, pfv=pfv, pfdimf=pfdimf)
        name = f"{'x'.join(map(str, shape))}_pfv{pfv}_{'phase' if with_phase else 'magnitude'}_pfdimf{int(pfdimf)}"
        arrays = {"magnitude": magnitude, "phase": phase_out, "data_after": data, "printed": np.array(printed[0])}
        if with_phase:
            arrays["phase_after"] = phase
        yield name, arrays


def relative_difference(a, b):
    """Largest |a - b| / max(|a|, |b|) over the samples; NaN against NaN counts as equal."""
    both_nan = np.isnan(a) & np.isnan(b)
    scale = np.maximum(np.abs(a), np.abs(b))
    diff = np.where(both_nan, 0.0, np.abs(a - b))
    with np.errstate(invalid="ignore", divide="ignore"):
        rel = np.where(diff == 0.0, 0.0, diff / scale)
    return float(np.nanmax(rel, initial=0.0)) if not np.isnan(rel).any() else float("inf")


def save(path):
    path.parent.mkdir(parents=True, exist_ok=True)
    cases = dict(run_cases())
    np.savez_compressed(path, **{f"{name}/{label}": v for name, arrays in cases.items() for label, v in arrays.items()})
    print(f"saved the results of {len(cases)} calls to {path}")


def compare(path):
    reference = np.load(path)
    identical = 0
    failures = []
    calls = 0
    for name, arrays in run_cases():
        calls += 1
        worst = 0.0
        for label, value in arrays.items():
            key = f"{name}/{label}"
            if key not in reference:
                failures.append(f"{key}: not in the saved set")
                continue
            saved = reference[key]
            if label == "printed":
                if str(saved) != str(value):
                    failures.append(f"{key}: printed lines differ")
                continue
            if saved.shape != value.shape:
                failures.append(f"{key}: shape {value.shape}, saved {saved.shape}")
                continue
            if np.array_equal(saved.view(np.uint64), value.view(np.uint64)):
                continue
            diff = relative_difference(saved, value)
            worst = max(worst, diff)
            if diff > TOLERANCE:
                failures.append(f"{key}: relative difference {diff:.3g}")
        if worst == 0.0:
            identical += 1
        else:
            print(f"{name}: largest relative difference {worst:.3g}")
    print(f"{identical} of {calls} calls identical bit for bit")
    for failure in failures:
        print("FAIL", failure)
    return not failures


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("action", choices=("save", "compare"))
    parser.add_argument("--file", type=Path, default=Path("build/bench/reference_outputs.npz"))
    args = parser.parse_args()
    if args.action == "save":
        save(args.file)
    elif not compare(args.file):
        sys.exit(1)


if __name__ == "__main__":
    main()
