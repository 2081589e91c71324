"""Parameter studies: a base scenario run many times with some of its values
changed, each run reduced where it runs to the few numbers the study keeps.

    description.py   the study (Study, load_study) and its checks
    parameters.py    what a study can vary, one entry per kind of parameter
    metrics.py       what a study can measure, one entry per metric
    _study_worker.py one run, built and measured where it runs
    running.py       run_study: the results folder's records, on the local
                     pool (local.py) or a Dask cluster (cluster.py)
    table.py         StudyTable, table.csv and table.nc
    plots.py         the pictures: a sweep's curve, a grid's heat map
    cli.py           python3 -m velmara study
"""
from .study import (METRICS, Study, StudyChangedError, StudyInterrupted, StudyTable,
                    WorkerSetupError, load_study, read_table, run_hash, run_study,
                    study_from_dict, study_pictures)

__all__ = ["Study", "StudyTable", "StudyChangedError", "StudyInterrupted", "WorkerSetupError",
           "load_study", "study_from_dict", "run_study", "read_table", "study_pictures",
           "METRICS", "run_hash"]
