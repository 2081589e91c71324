"""Runs every ```python block of docs/tutorial.md (or of --page), in
order, in one namespace, inside a scratch folder, so the page is known to
work as written. With --figures DIR, copies the pictures it made into DIR:
the tutorial's three, or every PNG another page made.

    python3 scripts/tutorial.py [--page docs/guides/x.md] [--figures DIR] [--workdir DIR]
"""
from __future__ import annotations

import argparse
import os
import re
import shutil
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
PICTURES = ("membrane.png", "membrane.gif", "sweep.png")


def blocks(text: str) -> list[str]:
    return re.findall(r"^```python\n(.*?)^```", text, flags=re.S | re.M)


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--figures", type=Path, help="copy the pictures into this folder")
    parser.add_argument("--workdir", type=Path, help="run here (default: a scratch folder)")
    parser.add_argument("--page", type=Path, default=ROOT / "docs" / "tutorial.md",
                        help="the page whose blocks to run (default: the tutorial)")
    args = parser.parse_args(argv)
    tutorial = args.page.resolve()
    code = blocks(tutorial.read_text())
    work = args.workdir or Path(tempfile.mkdtemp(prefix="velmara-tutorial-"))
    work.mkdir(parents=True, exist_ok=True)
    here = os.getcwd()
    os.chdir(work)
    try:
        namespace: dict = {"__name__": "__tutorial__"}
        for k, block in enumerate(code, 1):
            exec(compile(block, f"{tutorial}, python block {k}", "exec"), namespace)
    finally:
        os.chdir(here)
    if args.figures:
        args.figures.mkdir(parents=True, exist_ok=True)
        made = (PICTURES if tutorial == ROOT / "docs" / "tutorial.md"
                else sorted(p.name for p in work.glob("*.png")))
        for name in made:
            shutil.copyfile(work / name, args.figures / name)
            print(f"wrote {args.figures / name}")
    if not args.workdir:
        shutil.rmtree(work)
    return 0


if __name__ == "__main__":
    sys.exit(main())
