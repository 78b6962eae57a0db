"""The tuner's launches: gather (the pilot, hand-written routines), gather_paired (the
library's default and its algorithms timed call by call in one launch) and gather_client
(a plain application, for the validation), all in the application's environment
(environment.py) and through the same launch path.

gather_paired times the sizes of one operation and process count in one launch (a
PairedGroup) and prints, on rank 0, per size one CSV row per candidate, the default
(candidate 0) first:
    elements,candidate,algorithm,segsize,name,calls,best_us,median_us
gather_client one row per size:
    operation,elements,processes,calls,best_us,median_us
A launch's figure is its best call (FIGURE), as gather's is, in milliseconds as gather's.
"""
import csv
import io
import os
import shlex
from dataclasses import dataclass, replace
from typing import Callable, Sequence

from gathertools.bench.console import BenchError
from gathertools.bench.launching import LaunchConfig, Launcher
from gathertools.bench.registry import TITLES
from gathertools.paths import beside_program
from . import environment

PAIRED_NAME = "gather_paired"
CLIENT_NAME = "gather_client"
PAIRED_HEADER = ["elements", "candidate", "algorithm", "segsize", "name", "calls", "best_us",
                 "median_us"]
CLIENT_HEADER = ["operation", "elements", "processes", "calls", "best_us", "median_us"]
FIGURE = "best_us"
DEFAULT_CANDIDATE = "0"
# Open MPI lets gather_paired switch algorithms only with dynamic rules on from the start.
DYNAMIC_RULES = {"OMPI_MCA_coll_tuned_use_dynamic_rules": "1"}
SHM = "/dev/shm"


@dataclass(frozen=True)
class TunerPrograms:
    """The programs a tuning launches, each checked to be there: the pilot (gather), the
    paired timer, the client, and Open MPI's collective probe or MPICH's library."""
    gather: str
    paired: str
    client: str
    probe: str | None = None
    mpich_library: str | None = None


def tool_path(gather: str, name: str) -> str:
    """A tool the build made beside the program (tools/ of its build directory)."""
    return beside_program(gather, "tools", name)


def parse_rows(text: str, header: list[str]) -> list[dict]:
    """The CSV rows under header in text (other lines, such as a launcher's, ignored)."""
    lines = text.splitlines()
    wanted = ",".join(header)
    try:
        start = next(i for i, line in enumerate(lines) if line.strip() == wanted)
    except StopIteration:
        return []
    rows = []
    for row in csv.DictReader(io.StringIO("\n".join(lines[start:]))):
        if None in row or any(row.get(k) in (None, "") for k in header):
            break
        rows.append(row)
    return rows


def paired_figures(text: str) -> dict[int, dict[str, float]]:
    """{elements: {candidate word: ms}} of a gather_paired launch's output."""
    found: dict[int, dict[str, float]] = {}
    for row in parse_rows(text, PAIRED_HEADER):
        found.setdefault(int(row["elements"]), {})[row["candidate"]] = float(row[FIGURE]) / 1000
    return found


def client_figures(text: str) -> dict[int, float]:
    """{elements: ms} of a gather_client launch's output."""
    return {int(row["elements"]): float(row[FIGURE]) / 1000
            for row in parse_rows(text, CLIENT_HEADER)}


@dataclass(frozen=True)
class PairedUnit:
    """One launch of gather_paired: one operation, process count and size under a set of
    job-wide settings (a tuple of (name, value)), timing the default and candidates."""
    operation: str
    processes: int
    elements: int
    candidates: tuple
    settings: tuple = ()

    @property
    def cell(self) -> tuple[str, int, int]:
        return (self.operation, self.processes, self.elements)

    def __str__(self):
        where = f"{TITLES[self.operation]} {self.elements} on {self.processes}"
        return where + (f" under {settings_text(self.settings)}" if self.settings else "")

    @property
    def group(self) -> tuple:
        """What the units of one launch share."""
        return (self.operation, self.processes, self.settings)


@dataclass(frozen=True)
class PairedGroup:
    """One launch of gather_paired: the units of one operation, process count and set of
    settings, size after size (the launch is paid once for all of them)."""
    operation: str
    processes: int
    settings: tuple
    members: tuple    # PairedUnit, by size

    @property
    def comparisons(self) -> int:
        return sum(len(m.candidates) for m in self.members)

    def __str__(self):
        sizes = ",".join(str(m.elements) for m in self.members)
        where = f"{TITLES[self.operation]} {sizes} on {self.processes}"
        return where + (f" under {settings_text(self.settings)}" if self.settings else "")


def paired_groups(units) -> list[PairedGroup]:
    """The units in launches: one per operation, process count and settings, by size."""
    by_group: dict[tuple, list[PairedUnit]] = {}
    for unit in units:
        by_group.setdefault(unit.group, []).append(unit)
    return [PairedGroup(operation, processes, settings,
                        tuple(sorted(members, key=lambda m: m.elements)))
            for (operation, processes, settings), members in by_group.items()]


def settings_text(settings: tuple) -> str:
    return " ".join(f"{name}={value}" for name, value in settings) or "the defaults"


def application_launches(config: LaunchConfig) -> LaunchConfig:
    """config in the application's environment, not the benchmark's: the caller's
    (without a collective selection of its own), Open MPI's shared-memory files where the
    library keeps them anyway."""
    return replace(config, environment=environment.caller_environment(),
                   scratch_parent=SHM if os.path.isdir(SHM) else None)


class TunerLauncher(Launcher):
    """The benchmark package's launcher in the environment of the launch configuration
    (application_launches: the application's), with what a launch needs to start."""

    def __init__(self, config: LaunchConfig) -> None:
        super().__init__(config)
        if config.cluster:
            self.slots = config.cluster.hosts * config.cluster.slots or None
        elif self.path.remote:
            self.slots = None     # the hostfile's or the allocation's
        else:
            self.slots = len(os.sched_getaffinity(0))

    def environment_for(self, processes: int) -> dict:
        return dict(self.environment, **environment.start_settings(processes, self.slots))

    def program_command(self, processes: int, words: Sequence[str],
                        before: Sequence[str] = ()) -> list[str]:
        # --pin places the ranks of every launch alike, the client's too (env.sh cannot
        # carry it: the report says so).
        return self.config.command(processes, words, before)

    def run_program(self, processes: int, words: Sequence[str], settings: dict,
                    results_in: Callable[[str], bool], before: Sequence[str] = ()) -> str:
        """One launch of a program's words with settings on top: its standard output."""
        command = self.program_command(processes, words, before)
        return self.launch(command, dict(self.environment_for(processes), **settings),
                           results_in).stdout

    def paired(self, program: str, group: PairedGroup, calls: int, seconds: float,
               library_settings: dict | None = None,
               before: Sequence[str] = ()) -> dict[int, dict[str, float]]:
        """{elements: {candidate word: ms}} of one gather_paired launch of the group's
        sizes, each timing the default and its unit's candidates for at most calls rounds
        and seconds."""
        if not all(m.candidates for m in group.members):
            # A size without a list would time every algorithm of the library.
            raise ValueError(f"a size of {group} has no candidates")
        words = [program, "--calls", str(calls), "--seconds", f"{seconds:g}", group.operation]
        words += [f"{m.elements}={','.join(m.candidates)}" for m in group.members]
        wanted = {m.elements: {DEFAULT_CANDIDATE, *m.candidates} for m in group.members}

        def missing(found):
            return next(((n, sorted(w - set(found.get(n, {})))[0])
                         for n, w in wanted.items() if not w <= set(found.get(n, {}))), None)

        settings = dict(library_settings or {}, **dict(group.settings))
        out = self.run_program(group.processes, words, settings,
                               lambda text: missing(paired_figures(text)) is None, before)
        found = paired_figures(out)
        if (gap := missing(found)) is not None:
            raise BenchError(f"{PAIRED_NAME} printed no row for candidate {gap[1]} at "
                             f"{gap[0]} elements: "
                             f"{shlex.join(self.program_command(group.processes, words))}")
        return found

    def clean_command(self, command: list[str], env_file: str | None = None) -> list[str]:
        """command started from a clean shell, which first sources env_file where given."""
        if env_file is None:
            return command
        return ["sh", "-c", '. "$1" && shift && exec "$@"', "with-env", env_file] + command

    def in_clean_shell(self, processes: int, words: Sequence[str], env_file: str | None = None,
                       results_in: Callable[[str], bool] | None = None,
                       before: Sequence[str] = ()) -> str:
        """One launch of words from a clean shell (env.sh sourced where env_file is given):
        nothing of the caller's environment but what any shell has and what a launch needs."""
        command = self.program_command(processes, words, before)
        clean = environment.clean_environment(processes, self.slots)
        return self.launch(self.clean_command(command, env_file), clean,
                           results_in or (lambda text: True)).stdout

    def client(self, program: str, operation: str, processes: int, sizes: Sequence[int],
               calls: int, env_file: str | None = None, before: Sequence[str] = (),
               seconds: float | None = None) -> dict[int, float]:
        """{elements: ms} of one gather_client launch from a clean shell, with env.sh or
        without: the sizes one after another, each for at most calls calls and seconds."""
        words = [program, "--calls", str(calls)]
        if seconds:
            words += ["--seconds", f"{seconds:g}"]
        words += [operation] + [str(n) for n in sizes]
        out = self.in_clean_shell(processes, words, env_file,
                                  lambda text: set(sizes) <= set(client_figures(text)), before)
        found = client_figures(out)
        if not set(sizes) <= set(found):
            raise BenchError(f"{CLIENT_NAME} printed no result for "
                             f"{min(set(sizes) - set(found))} elements: "
                             f"{shlex.join(self.program_command(processes, words))}")
        return found
