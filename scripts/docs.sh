#!/usr/bin/env bash
# Builds the documentation site into build/docs/html (open index.html; it
# needs no network): Doxygen reads the C and C++ headers into XML, Sphinx
# turns the Markdown pages, the package's docstrings and that XML into HTML.
# Every warning is an error, Doxygen's and Sphinx's alike.
#   bash scripts/docs.sh [OUT_DIR]
# VELMARA_DOXYGEN_WARN_AS_ERROR=NO goes on past Doxygen's warnings, to see
# Sphinx's as well.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="${1:-$root/build/docs}"
bash "$root/scripts/ensure-deps.sh" doxygen python3-sphinx python3-myst-parser python3-breathe
mkdir -p "$out"

# Doxygen: the installed headers (velmara.hpp with its parts in cpp/), every
# public name documented; the detail namespace stays out.
( cat <<DOXY
PROJECT_NAME           = velmara
INPUT                  = $root/include/velmara/velmara.h $root/include/velmara/velmara_run.h \
                         $root/include/velmara/velmara.hpp $root/include/velmara/cpp
OUTPUT_DIRECTORY       = $out
GENERATE_XML           = YES
XML_PROGRAMLISTING     = NO
GENERATE_HTML          = NO
GENERATE_LATEX         = NO
EXTRACT_ALL            = NO
WARN_IF_UNDOCUMENTED   = YES
WARN_IF_DOC_ERROR      = YES
WARN_NO_PARAMDOC       = NO
WARN_AS_ERROR          = ${VELMARA_DOXYGEN_WARN_AS_ERROR:-FAIL_ON_WARNINGS}
QUIET                  = YES
MACRO_EXPANSION        = YES
ENABLE_PREPROCESSING   = YES
PREDEFINED             = VELMARA_API= __cplusplus
EXCLUDE_SYMBOLS        = detail velmara::detail
JAVADOC_AUTOBRIEF      = YES
# One comment for x, y and z declared together (/// @{ ... /// @}).
DISTRIBUTE_GROUP_DOC   = YES
# typedef struct VelmaraRunPoint {...} VelmaraRunPoint; is one name, not two.
TYPEDEF_HIDES_STRUCT   = YES
DOXY
) > "$out/Doxyfile"
rm -rf "$out/xml"
( cd "$out" && doxygen Doxyfile )

VELMARA_DOXYGEN_XML="$out/xml" VELMARA_PYTHON_NEEDS="sphinx myst_parser breathe" \
  bash "$root/scripts/python.sh" -m sphinx -E -W -n --keep-going -q -b html \
  -d "$out/doctrees" "$root/docs" "$out/html"
echo "documentation: $out/html/index.html" >&2
