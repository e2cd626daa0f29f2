"""
3-D acquisitions
================

A volume acquired in 3-D has its k-space cut along all three axes, so it rings along the slice axis too, where a
slice-by-slice correction never looks. :func:`quorvel_tools.unring3d` corrects each volume along all three axes.
A 32³ ellipsoid phantom is corrected both ways; the errors are shown in its middle x plane, z upward.
"""

import matplotlib.pyplot as plt
import numpy as np

import quorvel
from quorvel_tools import unring3d
from quorvel_tools.phantom import flat_mask, ringing_phantom_3d

acquired, truth = ringing_phantom_3d(32, oversample=3)  # (z, y, x)

slice_by_slice, _ = quorvel.unring(acquired[None].copy(), pfv=1.0)
in_3d, _ = unring3d(acquired[None])
results = [("acquired", acquired), ("slice by slice", slice_by_slice[0]), ("3-D", in_3d[0])]

# %%
# The errors in the middle x plane, on a scale that saturates at the edges' blur:

fig, axes = plt.subplots(1, 3, figsize=(10, 3.6), layout="constrained")
for ax, (title, volume) in zip(axes, results):
    ax.imshow(np.abs(volume - truth)[:, :, 16], cmap="magma", origin="lower", vmin=0, vmax=0.05)
    ax.set_title(title)
    ax.set_xlabel("y")
    ax.set_ylabel("z")

# %%
# Ringing left where the truth is flat around the voxel (5×5×5):

flat = flat_mask(truth)
for title, volume in results:
    print(f"{title:<15} {np.sqrt(np.mean((volume - truth)[flat] ** 2)):.5f}")
