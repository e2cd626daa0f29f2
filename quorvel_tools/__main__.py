"""python -m quorvel_tools demo: correct a synthetic ringing phantom and report its error."""

import sys

import numpy as np

import quorvel
from quorvel_tools.phantom import ringing_phantom


def flat_error(image, truth):
    """RMS error over voxels whose 5x5 neighbourhood in the truth is flat: the ringing, not the edge blur."""
    pad = np.pad(truth, 2, mode="wrap")
    windows = np.lib.stride_tricks.sliding_window_view(pad, (5, 5))
    flat = windows.max(axis=(2, 3)) == windows.min(axis=(2, 3))
    return float(np.sqrt(np.mean((image - truth)[flat] ** 2)))


def demo():
    print(f"{'acquisition':<14}{'RMS error before':>18}{'after':>10}{'ringing before':>16}{'after':>10}")
    for label, fraction in (("full Fourier", 1.0), ("7/8", 0.875), ("6/8", 0.75), ("5/8", 0.625)):
        acquired, truth = ringing_phantom(96, sampled_fraction=fraction)
        corrected, _ = quorvel.unring(acquired[None, None].copy(), pfv=fraction)
        corrected = corrected[0, 0]
        rms_before = np.sqrt(np.mean((acquired - truth) ** 2))
        rms_after = np.sqrt(np.mean((corrected - truth) ** 2))
        print(
            f"{label:<14}{rms_before:>18.5f}{rms_after:>10.5f}"
            f"{flat_error(acquired, truth):>16.5f}{flat_error(corrected, truth):>10.5f}",
            flush=True,
        )


if __name__ == "__main__":
    if sys.argv[1:] != ["demo"]:
        sys.exit("usage: python -m quorvel_tools demo")
    demo()
