import subprocess
import sys
from pathlib import Path

import quorvel_tools

CITATION = Path(__file__).resolve().parent.parent / "CITATION.cff"


def test_the_citation_file_is_valid_and_of_this_version():
    command = [Path(sys.executable).parent / "cffconvert", "--validate", "--infile", CITATION]
    done = subprocess.run(command, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stdout + done.stderr
    assert f'\nversion: "{quorvel_tools.__version__}"\n' in CITATION.read_text()
