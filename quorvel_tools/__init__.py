"""Command-line and example tools around the quorvel extension module."""
