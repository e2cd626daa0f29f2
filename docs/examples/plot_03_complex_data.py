"""
Complex data
============

A magnitude image folds the ringing of the complex signal: where the signal crosses zero, as in the air around a
head, the ringing's negative lobes come back positive and look like signal. With its phase, quorvel corrects
the real and imaginary parts together (``phase_flag=True``), which removes that folded ringing too. Here a
brain-like slice with a smooth phase is acquired with 6/8 partial Fourier and corrected both ways.
"""

import matplotlib.pyplot as plt
import numpy as np

import quorvel
from quorvel_tools.phantom import brain_image, flat_mask, zero_filled_acquisition

n, oversample = 96, 4
brain = brain_image(n, oversample)
y, x = np.mgrid[0 : n * oversample, 0 : n * oversample] / (n * oversample)
fine = brain * np.exp(1j * (1.2 * x + 0.8 * y - 1.0))  # a smooth phase, as coil sensitivities give
acquired, _ = zero_filled_acquisition(fine, n, oversample, sampled_fraction=0.75, axis=0)
_, truth = zero_filled_acquisition(brain, n, oversample)  # the magnitude each voxel should show
magnitude, phase = np.abs(acquired), np.angle(acquired)

magnitude_only, _ = quorvel.unring(magnitude[None, None].copy(), pfv=0.75, pfdimf=True)
with_phase, _ = quorvel.unring(
    magnitude[None, None].copy(), phase[None, None].copy(), pfv=0.75, pfdimf=True, phase_flag=True
)
results = [("acquired", magnitude), ("magnitude only", np.abs(magnitude_only[0, 0])),
           ("with phase", with_phase[0, 0])]

# %%
# The error against the truth, the same scale for all three:

fig, axes = plt.subplots(1, 3, figsize=(10, 3.6), layout="constrained")
for ax, (title, image) in zip(axes, results):
    ax.imshow(np.abs(image - truth), cmap="magma", origin="lower", vmin=0, vmax=0.05)
    ax.set_title(title)
    ax.set_axis_off()

# %%
# Ringing left in flat regions inside the head and in the air around it:

flat = flat_mask(truth)
air = truth == 0
for title, image in results:
    inside = np.sqrt(np.mean((image - truth)[flat & ~air] ** 2))
    outside = np.sqrt(np.mean((image - truth)[flat & air] ** 2))
    print(f"{title:<15} head {inside:.4f}   air {outside:.4f}")
