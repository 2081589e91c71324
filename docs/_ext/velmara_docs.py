"""Sphinx extension for velmara's site: a public Python name without a
docstring is a warning (so, with -W, an error)."""
from sphinx.util import logging

logger = logging.getLogger(__name__)


def _require_docstring(app, what, name, obj, options, lines):
    if what in ("module", "class", "function", "method", "exception") and not any(l.strip() for l in lines):
        if not name.rsplit(".", 1)[-1].startswith("_"):
            logger.warning("public %s %s has no docstring", what, name)


def setup(app):
    app.connect("autodoc-process-docstring", _require_docstring)
    return {"parallel_read_safe": True}
