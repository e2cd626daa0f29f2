"""The quorvel command line: the program's entry (entry), argument parsing (parser, options) and running the
commands (run)."""

from quorvel_tools.cli.entry import caused_by_interrupt, command, main

__all__ = ["caused_by_interrupt", "command", "main"]
