"""Extra resident memory of one quorvel.unring call, over the bytes of its input arrays.

Run it in a fresh process: after a warm-up call on one slice it resets the process's peak resident size
(VmHWM) just before the measured call, so the memory used to build the inputs does not count, and prints one
JSON object.
"""

import argparse
import ctypes
import json

import numpy as np

import quorvel
from quorvel_tools.io.quiet import descriptor_1_hidden


def status_kib(field):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"{field} missing from /proc/self/status")


def reset_peak():
    # Writing 5 resets VmHWM to the current resident size.
    with open("/proc/self/clear_refs", "w") as clear_refs:
        clear_refs.write("5")


def make_inputs(shape, with_phase):
    rng = np.random.default_rng(6)
    data = np.empty(shape)
    phase = np.empty(shape) if with_phase else None
    # Volume by volume, so that no temporary the size of the whole input raises the baseline.
    for v in range(shape[0]):
        data[v] = 0.25 + rng.random(shape[1:])
        if with_phase:
            phase[v] = rng.uniform(-3.0, 3.0, shape[1:])
    return data, phase


def measure(shape, pfv, with_phase):
    data, phase = make_inputs(shape, with_phase)
    input_bytes = data.nbytes + (phase.nbytes if with_phase else 0)
    with descriptor_1_hidden():
        # A first call on one slice maps in the code and FFTW's codelets the measured call would page in:
        # shared, evictable pages, not memory the call needs.
        warm = np.ones((1, 1) + shape[2:])
        quorvel.unring(warm, warm.copy(), pfv=pfv, phase_flag=with_phase)
        del warm
        # Its freed scratch goes back to the system, or the measured call would reuse it unseen.
        ctypes.CDLL(None).malloc_trim(0)
        before = status_kib("VmRSS")
        reset_peak()
        if with_phase:
            result = quorvel.unring(data, phase, pfv=pfv, phase_flag=True)
        else:
            result = quorvel.unring(data, pfv=pfv)
        peak = status_kib("VmHWM")
    del result
    extra = (peak - before) * 1024
    return {"input_bytes": input_bytes, "extra_bytes": extra, "ratio": extra / input_bytes}


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--shape", required=True, help="V,S,Y,X")
    parser.add_argument("--pfv", type=float, default=1.0)
    parser.add_argument("--phase", action="store_true")
    args = parser.parse_args()
    shape = tuple(int(n) for n in args.shape.split(","))
    print(json.dumps(measure(shape, args.pfv, args.phase)))


if __name__ == "__main__":
    main()
