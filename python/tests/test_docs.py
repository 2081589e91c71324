"""The documentation's code blocks (the site's pages in docs/ and the
README): every block runs in a test, or says it is an excerpt.

A fence's info string is its language, then optionally `excerpt` (shown,
not run: a command line, a fragment with placeholders) and, for an excerpt
of a file, that file's path, whose lines it must then hold. Python blocks
run here, page by page, in order in one namespace in a scratch folder
(the tutorial's in scripts/tutorial.py, run by test_scenarios.py); the
README's two build lines for the examples run in
tests/packaging/install_test.cmake; text blocks (output, layouts) are not
code. The site itself is built, every warning an error, by scripts/docs.sh
in CI."""
from __future__ import annotations

import re
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
PAGES = sorted(p for p in (ROOT / "docs").rglob("*.md")) + [ROOT / "README.md"]
# Run elsewhere: the tutorial's blocks by scripts/tutorial.py.
RUN_ELSEWHERE = {ROOT / "docs" / "tutorial.md"}
# The README's build lines for examples/chain.c and chain.cpp, which
# install_test.cmake builds and runs against an installed tree.
BUILD_LINE = re.compile(r"^(cc|c\+\+) .*examples/chain\.c(pp)? .*$")
NOT_CODE = {"", "text"}


def fences(page: Path) -> list[tuple[int, list[str], str]]:
    """(line, info words, body) of each fenced block of a page."""
    out = []
    text = page.read_text(encoding="utf-8")
    for m in re.finditer(r"^(`{3,})([^\n`]*)\n(.*?)^\1[ \t]*$", text, flags=re.S | re.M):
        out.append((text.count("\n", 0, m.start()) + 1, m.group(2).split(), m.group(3)))
    return out


def _name(page: Path) -> str:
    return str(page.relative_to(ROOT))


def _runs_here(info: list[str]) -> bool:
    return info[:1] == ["python"] and "excerpt" not in info


def test_every_code_block_runs_or_is_an_excerpt():
    faults = []
    for page in PAGES:
        for line, info, body in fences(page):
            where = f"{_name(page)}:{line}"
            language = info[0] if info else ""
            if language in NOT_CODE or language.startswith("{"):
                continue
            if "excerpt" in info:
                path = info[info.index("excerpt") + 1:]
                if path:
                    source = ROOT / path[0]
                    known = {l.strip() for l in source.read_text(encoding="utf-8").splitlines()}
                    missing = [l for l in body.splitlines() if l.strip() and l.strip() not in known]
                    if missing:
                        faults.append(f"{where}: not in {path[0]}: {missing[0]!r}")
                continue
            if language == "python":
                continue
            if language == "sh" and all(BUILD_LINE.match(l) for l in body.strip().splitlines()):
                continue
            faults.append(f"{where}: a ```{language} block that no test runs; "
                          f"run it, or mark it ```{language} excerpt")
    assert not faults, "\n".join(faults)


@pytest.mark.parametrize("page", [p for p in PAGES if p not in RUN_ELSEWHERE
                                  and any(_runs_here(info) for _, info, _ in fences(p))],
                         ids=_name)
def test_python_blocks_run_as_written(page, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    namespace: dict = {"__name__": "__docs__"}
    for line, info, body in fences(page):
        if _runs_here(info):
            exec(compile(body, f"{page}:{line}", "exec"), namespace)
