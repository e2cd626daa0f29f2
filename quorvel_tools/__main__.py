"""python -m quorvel_tools: the quorvel command."""

from quorvel_tools.cli import command

command()
