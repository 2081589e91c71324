"""The pictures of a study, as `from velmara.study_plot import plot_study`
has always found them; they live in velmara.studies.plots."""
from .studies.plots import *  # noqa: F401,F403
from .studies.plots import __all__  # noqa: F401
