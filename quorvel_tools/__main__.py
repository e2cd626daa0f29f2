"""python -m quorvel_tools: the quorvel command."""

import sys

from quorvel_tools.cli import main

sys.exit(main())
