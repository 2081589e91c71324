"""Sphinx configuration of velmara's documentation site (bash scripts/docs.sh).

The Markdown pages are read by MyST, the Python reference comes from the
package's own docstrings (autodoc with napoleon), and the C and C++ headers
from Doxygen's XML through Breathe. Every warning is an error (the script
passes -W -n): a broken link between pages, a reference to a name that does
not exist, or a public name without a docstring.
"""
import os
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "python"))
sys.path.insert(0, str(Path(__file__).resolve().parent / "_ext"))

project = "velmara"
author = "the velmara developers"
copyright = "2026, the velmara developers"

extensions = [
    "myst_parser",
    "sphinx.ext.autodoc",
    "sphinx.ext.napoleon",
    "breathe",
    "velmara_docs",
]

source_suffix = {".md": "markdown", ".rst": "restructuredtext"}
root_doc = "index"
exclude_patterns = ["_build", "_ext", "tutorial/*.gif"]
myst_heading_anchors = 3

breathe_projects = {"velmara": os.environ.get("VELMARA_DOXYGEN_XML", str(ROOT / "build" / "docs" / "xml"))}
breathe_default_project = "velmara"
breathe_domain_by_extension = {"h": "c", "hpp": "cpp"}

autodoc_default_options = {"members": True, "undoc-members": True}
autodoc_typehints = "description"
napoleon_numpy_docstring = True
napoleon_google_docstring = False

html_theme = "alabaster"
html_static_path = []
html_copy_source = False

# Types from outside the package (numpy's, the standard library's) are named
# in signatures but documented elsewhere; the site stays offline, so they
# are not linked.
nitpick_ignore = [("py:class", name) for name in (
    "numpy.ndarray", "np.ndarray", "pathlib.Path", "os.PathLike", "ctypes.CDLL")]
nitpick_ignore += [("c:identifier", "size_t")]
nitpick_ignore += [("py:class", "Path")]
# Private helper types named in signatures (a study's results folder, the
# viewer's trajectory) are not part of the reference.
nitpick_ignore_regex = [("py:class", r"velmara(\.\w+)*\._\w+")]
