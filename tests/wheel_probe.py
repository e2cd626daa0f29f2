"""Run by the wheel test with the interpreter of an installation: makes a few calls of both compiled modules and
writes their results, the modules' files and the FFTW libraries mapped into the process.

    python -I wheel_probe.py INPUTS.npz RESULTS.npz LOADED.json
"""

import json
import sys

import numpy as np
import quorvel_tools._unring3d

import quorvel
from quorvel_tools import unring3d


def main(inputs_path, results_path, loaded_path):
    inputs = np.load(inputs_path)
    data, phase = inputs["data"], inputs["phase"]
    magnitude, corrected_phase = quorvel.unring(data.copy(), phase.copy(), pfv=0.75, phase_flag=True)
    results = {
        "full Fourier": quorvel.unring(data.copy(), pfv=1.0)[0],
        "6/8 with phase, magnitude": magnitude,
        "6/8 with phase, phase": corrected_phase,
        "3d": unring3d(data)[0],
    }
    np.savez(results_path, **results)
    with open("/proc/self/maps") as maps:
        fftw = sorted({line.split()[-1] for line in maps if "libfftw3" in line})
    modules = [quorvel.__file__, quorvel_tools._unring3d.__file__]
    with open(loaded_path, "w") as loaded:
        json.dump({"fftw": fftw, "modules": modules}, loaded)


if __name__ == "__main__":
    main(*sys.argv[1:])
