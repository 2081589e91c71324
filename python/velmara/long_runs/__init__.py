"""Runs longer than one call: `h5md` streams a run to an H5MD file chunk by
chunk with a checkpoint after each, reopens it (open_run) and resumes it
after an interruption (resume); `_child` runs a large call in a forked child
whose results come back through shared memory, so that an interrupt stops
it cleanly. A run file's run is a prepared run of simulation, as
simulate's is; simulation imports h5md only to stream simulate(out=...)."""
