"""Laying out a folder for a test, and reading it back to show that a call
wrote nothing."""


def lay_out(root, layout: dict) -> list:
    """Makes the files and folders of `layout` (name -> text, or None for a
    folder) under `root`, and returns the tree as `tree` reads it."""
    for name, text in layout.items():
        (root / name).parent.mkdir(parents=True, exist_ok=True)
        if text is None:
            (root / name).mkdir()
        else:
            (root / name).write_text(text)
    return tree(root)


def tree(root) -> list:
    """Every path under `root` with its bytes (True for a folder): what a
    call that must write nothing leaves as it found it."""
    return sorted((str(p.relative_to(root)), p.is_dir() or p.read_bytes())
                  for p in root.rglob("*"))
