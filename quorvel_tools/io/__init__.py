"""Files in and out: NIfTI images streamed a volume at a time, BIDS sidecars, outputs that appear whole, and the
file descriptor the correction prints to."""
