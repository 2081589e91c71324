"""Files a run is saved to and read back from, whole: `formats` (XYZ, NPZ,
VTK XML with its .pvd collection, legacy VTK), and `_atomic`, which writes
every file of the package under a temporary name and renames it into place.
Runs streamed to HDF5 as they go are in long_runs."""
