"""
Partial Fourier: 6/8 against full
=================================

A partial-Fourier acquisition samples only part of k-space along one axis; zero-filling the rest blurs the image
along that axis and changes the ringing. The same phantom is acquired with full Fourier and with 6/8 partial
Fourier along y; the 6/8 image is corrected as if it were full Fourier and with the partial-Fourier treatment
(``pfv=0.75``, ``pfdimf=True`` for the y axis), which is what ``quorvel unring`` does when the sidecar says
``PartialFourier`` 0.75.
"""

import matplotlib.pyplot as plt
import numpy as np

import quorvel
from quorvel_tools.phantom import flat_mask, ringing_phantom


def correct(image, pfv):
    return quorvel.unring(image[None, None].copy(), pfv=pfv, pfdimf=True)[0][0, 0]


full, truth = ringing_phantom(96)
six_eighths, _ = ringing_phantom(96, sampled_fraction=0.75, axis=0)
cases = [
    ("full Fourier, corrected", correct(full, 1.0)),
    ("6/8, uncorrected", six_eighths),
    ("6/8 treated as full Fourier", correct(six_eighths, 1.0)),
    ("6/8, partial-Fourier treatment", correct(six_eighths, 0.75)),
]

# %%
# The error against the truth, on a scale that saturates at the edges' blur so that the ringing shows:

fig, axes = plt.subplots(1, 4, figsize=(12, 3.4), layout="constrained")
for ax, (title, image) in zip(axes, cases):
    ax.imshow(np.abs(image - truth), cmap="magma", origin="lower", vmin=0, vmax=0.05)
    ax.set_title(title, fontsize=9)
    ax.set_axis_off()

# %%
# Ringing left in flat regions, in % of the truth's largest value:

flat = flat_mask(truth)
for title, image in cases:
    print(f"{title:<32} {100 * np.sqrt(np.mean((image - truth)[flat] ** 2)) / truth.max():.2f} %")
