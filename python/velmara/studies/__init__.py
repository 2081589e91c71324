"""Parameter studies: a base scenario run many times with some of its values
changed, each run reduced where it runs to the few numbers the study keeps.

    study = vm.load_study("examples/studies/resonance.toml")      # or vm.Study(...)
    table = vm.run_study(study, "resonance-output")               # or client=dask_client

    description.py    the study (Study, load_study) and its checks; checks.py
                      the small ones
    parameters.py     what a study can vary: one entry per kind of parameter
    metrics.py        what a study can measure: one entry per metric
    _study_worker.py  one run, built, simulated and measured where it runs
    running.py        run_study, on this machine's pool (local.py) or a Dask
                      cluster (cluster.py); folder.py keeps the results folder
    table.py          StudyTable: table.csv and table.nc
    plots.py          the pictures: a sweep's curve, a grid's heat map
    cli.py            python3 -m velmara study
"""
from .cluster import WorkerSetupError
from .description import Study, load_study, run_hash, study_from_dict
from .folder import StudyChangedError
from .metrics import METRICS
from .plots import study_pictures
from .running import StudyInterrupted, run_study
from .table import StudyTable, read_table

__all__ = ["Study", "StudyTable", "StudyChangedError", "StudyInterrupted", "WorkerSetupError",
           "load_study", "study_from_dict", "run_study", "read_table", "study_pictures",
           "METRICS", "run_hash"]
