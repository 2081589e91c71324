"""What a study can vary: one entry per kind of parameter, in FAMILIES.

    run.KEY          a key of the scenario's [run] table
    system.KEY       a key of its [system] table (for the system's kind)
    contacts.KEY     a key of its [contacts] table (stiffness, damping, exclude_springs)
    drivers.I.KEY    a key of its driver I
    loads.I.KEY      a key of its [[loads]] row I (node, force)
    scale.mass, scale.stiffness   factors on every mass or stiffness
    seed             the seed of the perturbed start ([perturb])

The keys of the scenario's tables are the scenario's own (scenario.RUN_KEYS,
SYSTEM_KEYS, DRIVER_KEYS): a key the scenario learns is a parameter a study
can vary, with nothing to add here. A new table of the scenario is one entry
in FAMILIES; the words that label a parameter's axis in a picture are
optional (a parameter without them is labelled by its key).
"""
from __future__ import annotations

import math

from ..scenario import CONTACT_KEYS, DRIVER_KEYS, LOAD_KEYS, RUN_KEYS, SYSTEM_KEYS

__all__ = ["FAMILIES", "Built", "described", "find", "label"]


class Built:
    """What a run's parameters make of the base scenario: its data with the
    values put in, and the factors and seed applied to the model after."""

    def __init__(self, data: dict):
        self.data = data
        self.scale = {}
        self.seed = None


class Keyed:
    """head.KEY: a key of one table of the scenario."""

    single = False   # True: the name is the head alone (seed)

    # keys: the base scenario's data -> the keys its [head] table takes;
    # words: key -> (words, quantity) for a picture's axis.
    def __init__(self, head: str, keys, words: dict):
        self.head, self._keys, self.words = head, keys, words

    def forms(self) -> list:
        return [f"{self.head}.KEY"]

    def keys(self, base: dict) -> set:
        return self._keys(base)

    def problem(self, base: dict, rest: str) -> str | None:
        """What is wrong with the parameter head.rest for this base scenario."""
        keys = self.keys(base)
        if rest in keys:
            return None
        return f"{self.head} has no key {rest!r}; known keys: {', '.join(sorted(keys))}"

    def put(self, built: Built, rest: str, value):
        # A table the base scenario leaves out ([contacts]) is made.
        built.data.setdefault(self.head, {})[rest] = value

    def base_value(self, study, rest: str):
        return study.base.get(self.head, {}).get(rest, "")

    def label(self, rest: str):
        return self.words.get(rest)


class Listed(Keyed):
    """head.I.KEY: a key of entry I of one array of tables of the scenario."""

    def __init__(self, head: str, noun: str, keys: set, words: dict):
        super().__init__(head, lambda base: keys, words)
        self.noun = noun

    def forms(self) -> list:
        return [f"{self.head}.I.KEY"]

    def problem(self, base: dict, rest: str) -> str | None:
        index, _, key = rest.partition(".")
        count = len(base.get(self.head, []))
        if not index.isdigit() or int(index) >= count:
            if not count:
                return f"the base scenario has no {self.head}"
            return (f"the base scenario has {count} {self.noun}{'s' if count != 1 else ''} "
                    f"({self.head}.0 .. {self.head}.{count - 1})")
        keys = self.keys(base)
        if key in keys:
            return None
        return f"a {self.noun} has no key {key!r}; known keys: {', '.join(sorted(keys))}"

    def put(self, built: Built, rest: str, value):
        index, _, key = rest.partition(".")
        built.data[self.head][int(index)][key] = value

    def base_value(self, study, rest: str):
        index, _, key = rest.partition(".")
        return study.base[self.head][int(index)].get(key, "")

    def label(self, rest: str):
        index, _, key = rest.partition(".")
        if key not in self.words:
            return None
        words, quantity = self.words[key]
        return f"{self.noun} {index} {words}", quantity


def _real(name, value):
    if isinstance(value, bool) or not isinstance(value, (int, float)) or not math.isfinite(value):
        raise ValueError(f"{name} must be a finite number, got {value!r}")
    return float(value)


def _positive(name, value):
    value = _real(name, value)
    if not value > 0:
        raise ValueError(f"{name} must be positive, got {value!r}")
    return value


class Scale(Keyed):
    """scale.KEY: a factor on one array of the model, applied after the
    scenario is built."""

    # key -> (the Model field it multiplies, the check of the factor), in
    # the order they are applied.
    FACTORS = {"mass": ("masses", _positive), "stiffness": ("stiffness", _real)}

    def __init__(self):
        super().__init__("scale", lambda base: set(self.FACTORS), {})

    def forms(self) -> list:
        return [f"scale.{key}" for key in self.FACTORS]

    def put(self, built: Built, rest: str, value):
        built.scale[rest] = value

    def apply(self, model, factors: dict):
        for key, (field, check) in self.FACTORS.items():
            if key in factors:
                model = model.replace(**{field: getattr(model, field)
                                         * check(f"scale.{key}", factors[key])})
        return model

    def base_value(self, study, rest: str):
        return 1.0

    def label(self, rest: str):
        return (f"{rest} factor", "") if rest in self.FACTORS else None


class Seed:
    """seed: the seed of the perturbed start's offsets."""

    single = True

    def forms(self) -> list:
        return ["seed"]

    def problem(self, base: dict, rest: str) -> str | None:
        return None

    def put(self, built: Built, rest: str, value):
        built.seed = value

    def base_value(self, study, rest: str):
        return (study.perturb or {}).get("seed", 0)

    def label(self, rest: str):
        return "seed of the perturbed start", ""


# Words and quantity (for the unit) of each key, labelling a picture's axis.
_RUN = {"dt": ("time step", "time"), "steps": ("steps", ""), "warmup": ("warm-up steps", ""),
        "save_every": ("steps between frames", ""), "max_frames": ("most frames", ""),
        "integrator": ("integrator", ""), "gravity": ("gravity", "acceleration"),
        "damping": ("damping coefficient", "damping"), "box": ("box half-width", "length"),
        "library": ("library", ""), "periodic": ("periodic axes", "")}
_SYSTEM = {"spacing": ("spacing", "length"), "mass": ("particle mass", "mass"),
           "stiffness": ("spring stiffness", "stiffness"),
           "rest_length": ("rest length", "length"), "n": ("particles", ""),
           "shape": ("lattice shape", ""), "pin": ("pinned particles", ""),
           "center": ("centre", "length"), "origin": ("origin", "length"),
           "direction": ("direction", ""), "positions": ("positions", "length"),
           "velocities": ("velocities", "speed"), "masses": ("masses", "mass"),
           "pinned": ("pinned axes", ""), "springs": ("springs", ""),
           "radius": ("contact radius", "length")}
_CONTACTS = {"stiffness": ("contact stiffness", "stiffness"),
             "damping": ("contact damping", "damping"),
             "exclude_springs": ("springs' ends excluded", "")}
_DRIVER = {"frequency": ("frequency", "frequency"), "amplitude": ("amplitude", "length"),
           "phase": ("phase", "angle"), "offset": ("offset", "length"),
           "cycles": ("cycles", ""), "node": ("particle", "")}
_LOAD = {"force": ("force", ""), "node": ("particle", "")}

FAMILIES = {
    "run": Keyed("run", lambda base: RUN_KEYS, _RUN),
    "system": Keyed("system", lambda base: SYSTEM_KEYS[base["system"].get("kind")] - {"kind"},
                    _SYSTEM),
    "contacts": Keyed("contacts", lambda base: CONTACT_KEYS, _CONTACTS),
    "drivers": Listed("drivers", "driver", DRIVER_KEYS, _DRIVER),
    "loads": Listed("loads", "load", LOAD_KEYS, _LOAD),
    "scale": Scale(),
    "seed": Seed(),
}


def find(name: str):
    """(family, the rest of the name) of a parameter's name, or None."""
    head, dot, rest = name.partition(".")
    family = FAMILIES.get(head)
    if family is None or (family.single and dot):
        return None
    return family, rest


def described() -> str:
    """Every kind of parameter, for a refusal: "run.KEY, ... and seed"."""
    forms = [form for family in FAMILIES.values() for form in family.forms()]
    return ", ".join(forms[:-1]) + " and " + forms[-1]


def label(name: str) -> tuple:
    """(words, quantity) for a parameter's axis; its name where there are
    no words for it."""
    found = find(name)
    made = found[0].label(found[1]) if found else None
    return made or (name, "")
