"""The shares of the x and y parts of a slice's spectrum, G_x and G_y, over its frequencies."""

import matplotlib.pyplot as plt
import numpy as np

n = 64
c = (np.cos(6.2832 * np.fft.fftshift(np.fft.fftfreq(n))) + 1) / 2
cy, cx = c[:, None], c[None, :]
g_x = cy / (cx + cy)
fig, axes = plt.subplots(1, 2, figsize=(7, 3.3), layout="constrained")
for ax, share, title in ((axes[0], g_x, "share of the x part, G_x"), (axes[1], 1 - g_x, "share of the y part, G_y")):
    shown = ax.imshow(share, cmap="viridis", origin="lower", vmin=0, vmax=1, extent=(-0.5, 0.5, -0.5, 0.5))
    ax.set_title(title)
    ax.set_xlabel("k_x (cycles per voxel)")
    ax.set_ylabel("k_y")
fig.colorbar(shown, ax=axes, shrink=0.8)
