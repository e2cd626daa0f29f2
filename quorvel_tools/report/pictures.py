"""Pictures of slices before and after correction: the preview PNG, and the helpers the HTML report shares."""

import math

import numpy as np
from PIL import Image, ImageDraw, ImageFont

# Small slices are enlarged (whole pixels) to at least this many pixels across.
MIN_PANEL_SIZE = 256
LABEL_HEIGHT = 20
GAP = 4


def upright(slice_yx):
    """A (y, x) slice as rows of pixels from the top, so that y is shown upward."""
    return np.flipud(np.asarray(slice_yx, dtype=np.float64))


def grey_window(values):
    """The grey scale of an image: its 0.5th and 99.5th percentiles, so that a few bright voxels do not rule it."""
    low, high = np.percentile(values, [0.5, 99.5])
    return low, high


def grey(values, low, high):
    """Values as 8-bit grey levels, low black and high white."""
    scaled = (np.clip(values, low, high) - low) / (high - low) if high > low else np.zeros_like(values)
    return np.round(scaled * 255).astype(np.uint8)


def zoom_for(side):
    """The whole-pixel enlargement that brings a slice whose longest side is side to MIN_PANEL_SIZE."""
    return max(1, math.ceil(MIN_PANEL_SIZE / side))


def enlarged(pixels, zoom):
    """A Pillow image of 8-bit pixels (grey, or RGB on a last axis of 3), each shown as zoom by zoom pixels."""
    picture = Image.fromarray(pixels)
    return picture.resize((picture.width * zoom, picture.height * zoom), Image.Resampling.NEAREST)


def save_preview(path, before, after):
    """Writes a PNG of before, after and after - before; before and after are (y, x) slices, y shown upward."""
    before = upright(before)
    after = upright(after)
    difference = after - before
    low, high = grey_window(before)
    # The difference shares no scale with the images: mid grey is zero, black and white its largest values.
    spread = float(np.max(np.abs(difference)))
    save_panels(
        path,
        [
            ("before", grey(before, low, high)),
            ("after", grey(after, low, high)),
            (f"after - before (±{spread:.3g})", grey(difference, -spread, spread)),
        ],
    )


def save_panels(path, panels):
    """Writes a PNG of labelled grey panels side by side: (label, 8-bit pixels) pairs of one shape."""
    height, width = panels[0][1].shape
    zoom = zoom_for(max(height, width))
    panel_width, panel_height = width * zoom, height * zoom
    picture = Image.new("L", (len(panels) * panel_width + (len(panels) - 1) * GAP, panel_height + LABEL_HEIGHT), 0)
    draw = ImageDraw.Draw(picture)
    font = ImageFont.load_default(size=14)
    for index, (label, pixels) in enumerate(panels):
        left = index * (panel_width + GAP)
        picture.paste(enlarged(pixels, zoom), (left, LABEL_HEIGHT))
        draw.text((left + 4, 2), label, fill=255, font=font)
    picture.save(path, format="PNG", optimize=True)
