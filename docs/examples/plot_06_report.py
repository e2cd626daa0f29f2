"""
The report
==========

``quorvel unring IN OUT --report PAGE.html`` writes one HTML page showing the correction: the settings, three
orthogonal slices of the middle volume before and after with their difference, and for a series the change of
every volume. Here a short series of a phantom is corrected with a report, and some of the page's pictures are
shown.
"""

import base64
import io
import json
import re
import tempfile
from pathlib import Path

import matplotlib.pyplot as plt
import nibabel as nib
import numpy as np
from PIL import Image

from quorvel_tools.cli import main
from quorvel_tools.phantom import phantom_volume, ringing_phantom

rng = np.random.default_rng(0)
slice_yx, _ = ringing_phantom(64, oversample=4)
# Eight volumes of 12 slices, stored with voxel axes (x, y, slices, volumes).
volumes = [phantom_volume(slice_yx, 12, 0.01, rng) for _ in range(8)]
series = np.stack([volume.transpose(2, 1, 0) for volume in volumes], axis=-1)

folder = Path(tempfile.mkdtemp())
nib.save(nib.Nifti1Image(series.astype(np.float32), np.eye(4)), folder / "sub-01_dwi.nii.gz")
(folder / "sub-01_dwi.json").write_text(json.dumps({"PartialFourier": 1, "PhaseEncodingDirection": "j"}))
page = folder / "sub-01_dwi.html"
main(["unring", str(folder / "sub-01_dwi.nii.gz"), str(folder / "out.nii.gz"), "--report", str(page)])

# %%
# The page is one file with its pictures embedded, each described by its alternative text. The middle slice of
# the middle volume before and after, their difference, and the change of each volume:

pictures = {}
for encoded, text in re.findall(r'<img[^>]* src="data:image/png;base64,([^"]+)"[^>]* alt="([^"]+)"', page.read_text()):
    pictures.setdefault(text, Image.open(io.BytesIO(base64.b64decode(encoded))))
shown = [text for text in pictures if text.startswith(("before, k", "after, k", "after − before, k"))]
shown.append("root-mean-square change of each volume")

fig, axes = plt.subplots(2, 2, figsize=(9, 8), layout="constrained")
for ax, text in zip(axes.flat, shown):
    ax.imshow(pictures[text], cmap="gray")
    ax.set_title(text, fontsize=9)
    ax.set_axis_off()
