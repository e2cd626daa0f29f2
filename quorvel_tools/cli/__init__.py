"""The quorvel command line: argument parsing (parser) and running the commands (run)."""

from quorvel_tools.cli.run import main

__all__ = ["main"]
