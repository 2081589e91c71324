"""Sphinx extension for velmara's site.

- A public Python name without a docstring is a warning (so, with -W, an
  error).
- ``velmara-python-api``: the Python reference, made from the package's own
  ``__all__`` lists: first what ``import velmara`` gives, then, module by
  module, every other public name (a name in the ``__all__`` of a module
  whose path has no part starting with an underscore). A name is documented
  once, where it is first exported.
- ``velmara-cli``: the command line's subcommands with their help, from the
  argparse parser itself.
- ``velmara-keys``: the keys of a scenario's and a study's TOML tables, from
  the tables the package checks them against.

Nothing here lists a name of the package: what a page shows is read from the
code when the site is built, so it cannot fall behind.
"""
from __future__ import annotations

import argparse
import contextlib
import importlib
import inspect
import os
import pkgutil
import re
from dataclasses import MISSING, fields

from docutils import nodes
from docutils.parsers.rst import Directive
from docutils.statemachine import StringList
from sphinx.util import logging
from sphinx.util.nodes import nested_parse_with_titles

logger = logging.getLogger(__name__)


def _require_docstring(app, what, name, obj, options, lines):
    if what == "data" and lines and type(obj).__doc__ and lines[0].strip() == type(obj).__doc__.strip().splitlines()[0].strip():
        # A constant without a comment of its own gets its type's docstring
        # (dict's, tuple's): that says nothing about the constant.
        lines[:] = []
    if what == "data" and not any(l.strip() for l in lines):
        logger.warning("public constant %s has no #: comment", name)
    if what in ("module", "class", "function", "method", "exception") and not any(l.strip() for l in lines):
        if not name.rsplit(".", 1)[-1].startswith("_"):
            logger.warning("public %s %s has no docstring", what, name)


class _Generated(Directive):
    """A directive whose body is reST made from the code."""

    has_content = False

    def lines(self) -> list[str]:
        raise NotImplementedError

    def run(self):
        node = nodes.section() if self.titles else nodes.container()
        node.document = self.state.document
        source = self.state.document.current_source
        content = StringList([line for line in self.lines()], source=source)
        if self.titles:
            nested_parse_with_titles(self.state, content, node)
            return node.children
        self.state.nested_parse(content, self.content_offset, node)
        return node.children

    titles = False


# -- the Python reference ----------------------------------------------------

def _public_modules(package):
    yield package
    for info in pkgutil.walk_packages(package.__path__, package.__name__ + "."):
        if any(part.startswith("_") for part in info.name.split(".")):
            continue
        yield importlib.import_module(info.name)


def _key(obj, name):
    # Numbers and strings are compared by name and value (small ones are
    # shared objects); everything else by identity.
    if isinstance(obj, (int, float, str, bytes, tuple, frozenset, type(None))):
        return ("value", name, repr(obj))
    return ("object", id(obj))


def _defining_module(module, name):
    """The module whose source assigns `name` (autodoc reads a constant's
    #: comment from there), e.g. velmara.simulation.run for velmara.INTEGRATORS."""
    import re
    import sys
    pattern = re.compile(rf"^{re.escape(name)}\s*[:=]", re.M)
    obj = getattr(sys.modules[module], name)
    for candidate in sorted(m for m in sys.modules if m == "velmara" or m.startswith("velmara.")):
        mod = sys.modules[candidate]
        if getattr(mod, name, None) is not obj:
            continue
        try:
            if pattern.search(inspect.getsource(mod)):
                return candidate
        except (OSError, TypeError):
            continue
    return module


def _directive(module, name, obj):
    full = f"{module}.{name}"
    if inspect.isclass(obj):
        kind = "exception" if issubclass(obj, BaseException) else "class"
        return [f".. auto{kind}:: {full}", "   :members:", "   :undoc-members:", ""]
    if callable(obj):
        return [f".. autofunction:: {full}", ""]
    return [f".. autodata:: {_defining_module(module, name)}.{name}", "   :no-value:", ""]


class PythonApi(_Generated):
    titles = True

    def lines(self):
        import velmara
        seen = set()
        out = []
        for module in _public_modules(velmara):
            names = [n for n in getattr(module, "__all__", []) if _key(getattr(module, n), n) not in seen]
            if not names:
                continue
            title = f"``{module.__name__}``"
            out += [title, "-" * len(title), "", f".. automodule:: {module.__name__}", "   :no-members:", ""]
            for name in names:
                obj = getattr(module, name)
                seen.add(_key(obj, name))
                out += _directive(module.__name__, name, obj)
        return out


# -- the command line ---------------------------------------------------------

class _Parser(Exception):
    def __init__(self, parser):
        self.parser = parser


@contextlib.contextmanager
def _captured_parser():
    """The command line's own parser: velmara's main() builds it and parses
    the arguments; here parsing hands the parser over instead."""
    original = argparse.ArgumentParser.parse_args

    def capture(self, *args, **kwargs):
        raise _Parser(self)

    argparse.ArgumentParser.parse_args = capture
    try:
        yield
    finally:
        argparse.ArgumentParser.parse_args = original


def command_line_parser() -> argparse.ArgumentParser:
    from velmara.cli import main as cli
    with _captured_parser():
        try:
            cli.main(["--help"])
        except _Parser as got:
            return got.parser
    raise RuntimeError("velmara's main() parsed no arguments")


def _help(parser) -> list[str]:
    old = os.environ.get("COLUMNS")
    os.environ["COLUMNS"] = "88"
    try:
        text = parser.format_help()
    finally:
        if old is None:
            del os.environ["COLUMNS"]
        else:
            os.environ["COLUMNS"] = old
    return [".. code-block:: text", ""] + ["   " + line for line in text.rstrip().splitlines()] + [""]


class CommandLine(_Generated):
    titles = True

    def lines(self):
        parser = command_line_parser()
        out = _help(parser)
        subparsers = next(a for a in parser._actions if isinstance(a, argparse._SubParsersAction))
        helps = {a.dest: a.help for a in subparsers._choices_actions}
        for name, sub in subparsers.choices.items():
            title = f"``{sub.prog}``"
            about = helps.get(name) or ""
            out += [title, "~" * len(title), "", about[:1].upper() + about[1:] + ".", ""]
            out += _help(sub)
        return out


# -- TOML keys ------------------------------------------------------------------

def _table(header: list[str], rows: list[list[str]]) -> list[str]:
    out = [".. list-table::", "   :header-rows: 1", ""]
    for row in [header] + rows:
        out.append("   * - " + (row[0] or " "))
        out += [f"     - {cell or ' '}" for cell in row[1:]]
    return out + [""]


def _keys(keys) -> str:
    return ", ".join(f"``{k}``" for k in sorted(keys))


def _run_rows(keys=None):
    from velmara.simulation.result import RUN_SETTINGS, Settings
    types = {f.name: f.type for f in fields(Settings)}
    rows = []
    for name, about in RUN_SETTINGS.items():
        if keys is not None and name not in keys:
            continue
        default = about["default"]
        default = "required" if default is MISSING else f"``{default!r}``"
        kept = "kept" if about["continued"] is not None else ""
        rows.append([f"``{name}``", f"``{types[name]}``", default, kept])
    return _table(["key", "type", "default", "a continuation keeps it"], rows)


def _scenario_lines():
    from velmara import scenario
    out = ["Top-level tables: " + _keys(scenario._TOP_KEYS) + ".", "",
           "``[system]``, by its ``kind``:", ""]
    out += _table(["kind", "keys"], [[f"``{kind}``", _keys(keys - {"kind"})]
                                     for kind, keys in sorted(scenario.SYSTEM_KEYS.items())])
    for rows, keys in scenario.ROWS.items():
        out += [f"Each table of ``[[{rows}]]``: " + _keys(keys) + ".", ""]
    out += ["``[contacts]``, the fields of :class:`velmara.Contacts`: "
            + _keys(scenario.CONTACT_KEYS) + ".", "",
            "``[output]``: " + _keys(scenario._OUTPUT_KEYS) + ".", "",
            "``[run]``, the settings :func:`velmara.simulate` takes (``contacts`` is "
            "the table above):", ""]
    return out + _run_rows(scenario.RUN_KEYS)


def _study_lines():
    from velmara.studies import description, metrics, parameters
    out = ["Top-level keys and tables: " + _keys(description._STUDY_KEYS) + ".", "",
           "``[perturb]``: " + _keys(description._PERTURB_KEYS) + ".", "",
           "``[output]``: " + _keys(description._OUTPUT_KEYS) + ".", "",
           "Parameters a ``[grid]`` or the ``[[runs]]`` vary: "
           + re.sub(r"([\w.]+)", r"``\1``", parameters.described()) + ".", "",
           "Metrics, each a table of ``[[metrics]]`` with ``kind`` (and an optional ``name``):", ""]
    rows = []
    for kind, metric in metrics.METRICS.items():
        keys = [f"``{k}`` (required)" if k in metric.needs else f"``{k}``" for k in sorted(metric.keys)]
        rows.append([f"``{kind}``", ", ".join(keys)])
    return out + _table(["kind", "further keys"], rows)


class Keys(_Generated):
    required_arguments = 1
    _what = {"run": _run_rows, "scenario": _scenario_lines, "study": _study_lines}

    def lines(self):
        what = self.arguments[0]
        if what not in self._what:
            raise self.error(f"velmara-keys takes one of {', '.join(self._what)}, not {what!r}")
        return self._what[what]()


# -- links Doxygen makes that Breathe leaves without a target --------------------
#
# A header's comment that names run_dynamics() or velmara.hpp becomes a link
# to that member's or file's Doxygen id; Breathe gives functions and files no
# target of that id. Such a link is resolved here through the Doxygen index
# to the C or C++ object of that name, or to the page that shows the file; a
# link that still finds nothing stays a warning.

def _doxygen_index(app):
    import xml.etree.ElementTree as ET
    if not hasattr(app.env, "_velmara_doxygen"):
        index = {}
        path = os.path.join(app.config.breathe_projects[app.config.breathe_default_project], "index.xml")
        for compound in ET.parse(path).getroot():
            cname = compound.findtext("name")
            index[compound.get("refid")] = (compound.get("kind"), cname)
            for member in compound.findall("member"):
                name = member.findtext("name")
                scoped = name if compound.get("kind") == "file" else f"{cname}::{name}"
                index[member.get("refid")] = (member.get("kind"), scoped)
        app.env._velmara_doxygen = index
    return app.env._velmara_doxygen


def _page_showing(app, header):
    for doc in sorted(app.env.found_docs):
        with open(app.env.doc2path(doc), encoding="utf-8") as f:
            if f"doxygenfile:: {header}" in f.read():
                return doc
    return None


def _resolve_doxygen(app, env, node, contnode):
    if node.get("refdomain") != "std" or node.get("reftype") != "ref":
        return None
    target = node.get("reftarget", "")
    kind, name = _doxygen_index(app).get(target.removesuffix("_source"), (None, None))
    if kind is None:
        return None
    builder = app.builder
    fromdoc = node.get("refdoc")
    if kind == "file":
        doc = _page_showing(app, name)
        if doc is None:
            return None
        ref = nodes.reference("", "", internal=True, refuri=builder.get_relative_uri(fromdoc, doc))
        ref += contnode
        return ref
    if isinstance(contnode, nodes.Text):
        contnode = nodes.inline(contnode.astext(), contnode.astext())
    for domain, spelled in (("c", name.replace("::", ".")), ("cpp", name)):
        found = env.get_domain(domain).resolve_any_xref(env, fromdoc, builder, spelled, node, contnode)
        if found:
            return found[0][1]
    return None


def setup(app):
    app.connect("missing-reference", _resolve_doxygen)
    app.connect("autodoc-process-docstring", _require_docstring)
    app.add_directive("velmara-python-api", PythonApi)
    app.add_directive("velmara-cli", CommandLine)
    app.add_directive("velmara-keys", Keys)
    return {"parallel_read_safe": True}
