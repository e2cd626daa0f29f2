"""The sampled partial-Fourier fractions quorvel.unring supports, with their usual names: one table for every tool."""

# Full Fourier first, then by decreasing fraction; the fraction is unring's pfv.
FRACTIONS = {1.0: "full Fourier", 0.875: "7/8", 0.75: "6/8", 0.625: "5/8"}
