"""A profile across two edges of the ellipse phantom: its truth, as acquired (ringing), and corrected."""

import matplotlib.pyplot as plt
import numpy as np

import quorvel
from quorvel_tools.io.quiet import descriptor_1_hidden
from quorvel_tools.phantom import ringing_phantom

acquired, truth = ringing_phantom(96)
with descriptor_1_hidden():
    corrected = quorvel.unring(acquired[None, None].copy(), pfv=1.0)[0][0, 0]
row = 48
fig, ax = plt.subplots(figsize=(7, 3), layout="constrained")
ax.plot(truth[row, 4:44], "k-", drawstyle="steps-mid", label="truth")
ax.plot(acquired[row, 4:44], "o-", color="tab:red", markersize=3, label="acquired")
ax.plot(corrected[row, 4:44], "s-", color="tab:blue", markersize=3, label="corrected")
ax.set_xlabel("voxel along x")
ax.set_ylabel("intensity")
ax.legend()
