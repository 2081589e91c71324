"""The model and the run: what is simulated and how the engine is called.

`model` (Model, Driver) and `systems` (chains and lattices) describe a
system; `run` (simulate, simulate_many) checks the run's settings (`_check`,
`_memory`), makes it ready on its global clock (`_prepared`) and calls the
engine through the ctypes binding (`_lib`), either as a run cut into
run_dynamics calls (`_calls`) or as one second call (`_second`); `result`
holds what comes back. `_integrators` is what the host knows of each
integrator, `_energy` each term of a state's energy and the two ways of
summing it. `_outputs` and `_progress` serve every part that writes files
or shows a bar. The other subpackages build on this one; it reaches out only
to long_runs, for the forked child and for runs streamed to a file.
"""
