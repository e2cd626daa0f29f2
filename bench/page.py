"""Writes benchmark tables into the documentation's performance page, docs/performance.md.

Each benchmark owns one section of the page, between the lines `<!-- bench:NAME -->` and `<!-- /bench:NAME -->`;
writing a section replaces what lies between them and leaves the rest of the page alone.

    python bench/page.py docs/performance.md NAME -- COMMAND [ARGUMENTS...]

runs COMMAND, shows its output as it comes, and when it succeeds puts what it printed on standard output into
section NAME.
"""

import argparse
import subprocess
import sys
from pathlib import Path


def markers(name):
    return f"<!-- bench:{name} -->\n", f"<!-- /bench:{name} -->\n"


def replace_section(page, name, text):
    """Puts text between the markers of section name in page.

    Parameters
    ----------
    page : pathlib.Path
        The Markdown page holding the section.
    name : str
        The section's name, as its markers give it.
    text : str
        The new content, Markdown.

    Raises
    ------
    ValueError
        When the page has no such section: a benchmark never adds one where no one placed it.
    """
    start, end = markers(name)
    content = page.read_text(encoding="utf-8")
    head, found, rest = content.partition(start)
    _, closed, tail = rest.partition(end)
    if not found or not closed:
        raise ValueError(f"{page} has no section {name} (lines {start.strip()} and {end.strip()})")
    page.write_text(f"{head}{start}\n{text.strip()}\n\n{end}{tail}", encoding="utf-8")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("page", type=Path)
    parser.add_argument("name")
    parser.add_argument("command", nargs=argparse.REMAINDER, help="after --, the benchmark to run")
    args = parser.parse_args()
    command = args.command[1:] if args.command[:1] == ["--"] else args.command
    if not command:
        parser.error("no benchmark command given after --")
    printed = []
    with subprocess.Popen(command, stdout=subprocess.PIPE, text=True) as process:
        for line in process.stdout:
            sys.stdout.write(line)
            printed.append(line)
    if process.returncode != 0:
        sys.exit(process.returncode)
    replace_section(args.page, args.name, "".join(printed))


if __name__ == "__main__":
    main()
