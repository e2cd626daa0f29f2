"""A picture of one slice before and after correction and their difference, side by side."""

import math

import numpy as np
from PIL import Image, ImageDraw, ImageFont

# Small slices are enlarged (whole pixels) to at least this many pixels across.
MIN_PANEL_SIZE = 256
LABEL_HEIGHT = 20
GAP = 4


def _grey(values, low, high):
    scaled = (np.clip(values, low, high) - low) / (high - low) if high > low else np.zeros_like(values)
    return np.round(scaled * 255).astype(np.uint8)


def save_preview(path, before, after):
    """Writes a PNG of before, after and after - before; before and after are (y, x) slices, y shown upward."""
    before = np.flipud(np.asarray(before, dtype=np.float64))
    after = np.flipud(np.asarray(after, dtype=np.float64))
    difference = after - before
    low, high = np.percentile(before, [0.5, 99.5])
    # The difference shares no scale with the images: mid grey is zero, black and white its largest values.
    spread = float(np.max(np.abs(difference)))
    panels = [
        ("before", _grey(before, low, high)),
        ("after", _grey(after, low, high)),
        (f"after - before (±{spread:.3g})", _grey(difference, -spread, spread)),
    ]

    height, width = before.shape
    zoom = max(1, math.ceil(MIN_PANEL_SIZE / max(height, width)))
    panel_width, panel_height = width * zoom, height * zoom
    picture = Image.new("L", (3 * panel_width + 2 * GAP, panel_height + LABEL_HEIGHT), color=0)
    draw = ImageDraw.Draw(picture)
    font = ImageFont.load_default(size=14)
    for index, (label, pixels) in enumerate(panels):
        left = index * (panel_width + GAP)
        panel = Image.fromarray(pixels).resize((panel_width, panel_height), Image.Resampling.NEAREST)
        picture.paste(panel, (left, LABEL_HEIGHT))
        draw.text((left + 4, 2), label, fill=255, font=font)
    picture.save(path, format="PNG", optimize=True)
