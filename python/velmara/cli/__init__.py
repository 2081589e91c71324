"""The command line (python3 -m velmara, or the `velmara` script): `main`
parses the commands (demo, run, resume, view, study, info) and hands each to
the part of the package it is about; `_invocation` says how the package was
started and how to start it here, and what to say when numpy is missing (it
imports nothing the package needs)."""
