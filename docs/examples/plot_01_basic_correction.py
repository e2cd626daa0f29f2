"""
The basic correction
====================

A 96×96 slice of an ellipse phantom is acquired by keeping the centre of its k-space, which leaves Gibbs ringing
beside every edge. :func:`quorvel.unring` removes it; the difference shows what was taken away: ripples along the
edges and nothing else.
"""

import matplotlib.pyplot as plt
import numpy as np

import quorvel
from quorvel_tools.phantom import flat_mask, ringing_phantom

acquired, truth = ringing_phantom(96)

# quorvel.unring works on (volumes, slices, y, x) float64 arrays; a copy keeps `acquired` as it is.
corrected, _ = quorvel.unring(acquired[None, None].copy(), pfv=1.0)
corrected = corrected[0, 0]

# %%
# Before, after, and their difference on a symmetric scale:

difference = corrected - acquired
limit = np.abs(difference).max()
fig, axes = plt.subplots(1, 3, figsize=(10, 3.6), layout="constrained")
for ax, image, title in ((axes[0], acquired, "acquired"), (axes[1], corrected, "corrected")):
    ax.imshow(image, cmap="gray", origin="lower", vmin=0, vmax=1.5)
    ax.set_title(title)
shown = axes[2].imshow(difference, cmap="RdBu_r", origin="lower", vmin=-limit, vmax=limit)
axes[2].set_title("corrected − acquired")
fig.colorbar(shown, ax=axes[2], shrink=0.8)
for ax in axes:
    ax.set_axis_off()

# %%
# Ringing is the error where the truth is flat around the voxel (5×5), away from the edges, whose blur no
# correction removes:

flat = flat_mask(truth)
for label, image in (("acquired", acquired), ("corrected", corrected)):
    print(f"{label:>9}: ringing {np.sqrt(np.mean((image - truth)[flat] ** 2)):.5f}")
