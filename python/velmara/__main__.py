"""python3 -m velmara: the command line, which lives in velmara/cli/."""
import sys

from .cli.main import main

if __name__ == "__main__":
    sys.exit(main())
