"""The browser viewer: `browser` writes one self-contained HTML page of a
run, or serves its frames on demand from a local server, and adds the `view`
command to the command line; `assets/` holds the page, its style and its
script (and the three.js bundle scripts/build-viewer.sh builds). It reads
runs through files and long_runs."""
