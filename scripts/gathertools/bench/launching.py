"""Starting the program under an MPI launcher: one launch times one routine at a group of
sizes. Every tool launches through this layer: the launcher options become one immutable
LaunchConfig (launch_config, once, with what cannot work refused in one line), and
LaunchConfig.command is the one place that turns a launch into its words; how the launches
reach their processes (a test cluster's own agent, or a real launcher such as srun or mpirun
with a hostfile, on the test cluster from its first host) in LaunchPath. run_guarded runs a
command under the finalize guard; Launcher launches gather -p and reads its timing lines."""
import collections
import functools
import os
import re
import shlex
import shutil
import tempfile
from dataclasses import dataclass, field, replace
from types import MappingProxyType
from typing import Callable, Mapping, Sequence

from gathertools.lab import finalize_guard
from gathertools.lab.cluster import DEFAULT_MAPPING, cluster_link, cluster_status
from gathertools.paths import CLUSTER_SCRIPT, PIN_SCRIPT
from .console import BenchError, UsageError, first_meaningful_line
from .environment import benchmark_environment
from .registry import Variant

TIMING_LINE = re.compile(r"(\d+) (-?\d+\.\d+)")

# The MPI libraries a build links, by the name its registry gives them.
OPENMPI, MPICH = "openmpi", "mpich"
LIBRARY_NAMES = {OPENMPI: "Open MPI", MPICH: "MPICH"}
# Each library's launcher when none is named.
DEFAULT_LAUNCHERS = {OPENMPI: "mpirun", MPICH: "mpiexec.mpich"}
SRUN = "srun"
# How each launcher takes the process count and a hostfile ("cluster": cluster.sh run).
COUNT_FLAGS = {"cluster": "-np", SRUN: "-n", OPENMPI: "-np", MPICH: "-n"}
HOSTFILE_FLAGS = {OPENMPI: "--hostfile", MPICH: "-f"}

# Seconds a launch may go on once its results are in before it counts as hung in
# MPI_Finalize and is ended, its results kept. A finalize across the test cluster on
# a loaded machine takes a few seconds at most.
FINALIZE_GRACE = 10.0

# Every process but rank 0 runs with its standard output thrown away: a launcher that
# forwards its ranks' output piece by piece (Open MPI's mpirun reads a pty per rank and
# passes on what it finds) can otherwise put another rank's output inside a timing line
# of rank 0. With -p the other ranks print only progress lines (pipe2's reduce-scatter);
# their errors go to standard error, which is kept. The rank comes from the launcher:
# Open MPI's mpirun, MPICH's hydra, Slurm's PMIx, srun. Inline, so that nothing but a
# shell needs to be on the nodes.
RANK0_STDOUT = ["sh", "-c", 'case ${OMPI_COMM_WORLD_RANK:-${PMI_RANK:-${PMIX_RANK:-'
                '${SLURM_PROCID:-0}}}} in 0) ;; *) exec >/dev/null ;; esac; exec "$@"',
                "rank0-stdout"]


def library_of(name: str) -> str | None:
    """OPENMPI or MPICH for the library a registry names ("Open MPI v4.1.4"), else None."""
    return next((key for key, words in LIBRARY_NAMES.items() if name.startswith(words)), None)


def timing_lines(text: str) -> dict[int, float]:
    """{elements: ms} of the -p lines in text."""
    times = {}
    for line in text.splitlines():
        match = TIMING_LINE.fullmatch(line.strip())
        if match:
            times[int(match.group(1))] = float(match.group(2))
    return times


# What a test cluster must run for a launch path (LaunchPath.needs), and its up option.
CLUSTER_SERVICES = {"slurm": "Slurm", "ssh": "sshd"}


@dataclass(frozen=True)
class ClusterState:
    """A test cluster of scripts/cluster.sh by name, and its status as it was when the
    launches were configured (cluster.sh status's key=value lines)."""
    name: str
    status: Mapping[str, str] = field(default_factory=dict)

    def __post_init__(self) -> None:
        object.__setattr__(self, "status", MappingProxyType(dict(self.status)))

    @property
    def hosts(self) -> int:
        return int(self.status.get("hosts") or 0)

    @property
    def slots(self) -> int:
        """Slots per host."""
        return int(self.status.get("slots") or 0)


@dataclass(frozen=True)
class LaunchConfig:
    """Everything a launch is made of, built once from a tool's options (launch_config):
    the program; its library (OPENMPI or MPICH) and the launcher's words as text (launcher;
    launcher_given when the user named it rather than its default); a hostfile; a test
    cluster and its state; how ranks are placed across it (map_by, rank_cpus) or on this
    machine's cores (pin); the environment every launch starts from, given explicitly (the
    benchmark's or the application's); the finalize grace; seconds a launch may take; where
    a launch on this machine keeps Open MPI's shared-memory files (None: a temporary
    directory of the system's)."""
    gather: str
    mpi: str = OPENMPI
    launcher: str = DEFAULT_LAUNCHERS[OPENMPI]
    launcher_given: bool = False
    hostfile: str | None = None
    cluster: ClusterState | None = None
    cluster_script: str = CLUSTER_SCRIPT
    map_by: str = DEFAULT_MAPPING
    rank_cpus: str | None = None
    pin: str | None = None
    environment: Mapping[str, str] = field(default_factory=dict)
    grace: float = FINALIZE_GRACE
    timeout: int = 600
    scratch_parent: str | None = None
    # Every rank's standard output kept rather than rank 0's alone: for a tool that shows
    # what each rank prints (a trace) and reads no timing line from it.
    every_rank_stdout: bool = False

    def __post_init__(self) -> None:
        object.__setattr__(self, "environment", MappingProxyType(dict(self.environment)))

    @functools.cached_property
    def path(self) -> "LaunchPath":
        return LaunchPath(self)

    @functools.cached_property
    def link(self) -> dict | None:
        """The link profile of the test cluster the launches run across (None: none)."""
        if self.cluster is None:
            return None
        return cluster_link(self.cluster.name, self.cluster.status, self.path.name,
                            self.map_by, self.rank_cpus)

    def command(self, processes: int, words: Sequence[str], before: Sequence[str] = ()) \
            -> list[str]:
        """The words of one launch of processes ranks running words (a program and its
        arguments): bounded by timeout(1) where it is installed, the launch path's words,
        only rank 0's standard output kept (RANK0_STDOUT, unless every_rank_stdout), the
        ranks pinned (pin), then
        before (env NAME=VALUE ...: placed where it reaches every rank on every host)."""
        wrap = ["timeout", "-k", "5", str(self.timeout)] if shutil.which("timeout") else []
        pin = [PIN_SCRIPT, self.pin] if self.pin else []
        rank0 = [] if self.every_rank_stdout else RANK0_STDOUT
        return (wrap + self.path.launcher_words(processes) + rank0 + pin + list(before)
                + list(words))


def launch_config(gather: str, mpi: str, launcher: str | None = None,
                  hostfile: str | None = None, cluster: str | None = None,
                  map_by: str | None = None, rank_cpus: str | None = None,
                  pin: str | None = None, grace: float = FINALIZE_GRACE, timeout: int = 600,
                  environment: Mapping[str, str] | None = None,
                  cluster_script: str = CLUSTER_SCRIPT,
                  scratch_parent: str | None = None,
                  every_rank_stdout: bool = False) -> LaunchConfig:
    """The launch configuration of a tool's launcher options, for the program gather of
    library mpi: the launcher (default $MPIEXEC, else the library's own) and, across a
    test cluster, its state. environment is what every launch starts from (default: the
    benchmark's, benchmark_environment). What cannot work is refused in one line."""
    config = LaunchConfig(
        gather=gather, mpi=mpi,
        launcher=launcher or os.environ.get("MPIEXEC") or DEFAULT_LAUNCHERS[mpi],
        launcher_given=launcher is not None, hostfile=hostfile,
        cluster=ClusterState(cluster) if cluster else None, cluster_script=cluster_script,
        map_by=map_by or DEFAULT_MAPPING, rank_cpus=rank_cpus, pin=pin,
        environment=benchmark_environment() if environment is None else environment,
        grace=grace or FINALIZE_GRACE, timeout=timeout, scratch_parent=scratch_parent,
        every_rank_stdout=every_rank_stdout)
    path = config.path
    words = [cluster_script] if path.kind == "cluster" else shlex.split(config.launcher)
    if not words or not shutil.which(words[0]):
        raise BenchError(f"MPI launcher {config.launcher!r} not found: install an MPI library "
                         "(Debian: apt-get install openmpi-bin libopenmpi-dev) or name it "
                         "with --launcher")
    if hostfile and not os.path.isfile(hostfile):
        raise BenchError(f"hostfile {hostfile!r} not found")
    if not cluster:
        return config
    state = ClusterState(cluster, cluster_status(cluster_script, cluster))
    config = replace(config, cluster=state)
    config.link  # a status without the profile's fields is refused here
    if path.needs and state.status.get(path.needs) != "yes":
        raise BenchError(f"cluster {cluster!r} runs no {CLUSTER_SERVICES[path.needs]}: "
                         f"{path.name} needs a cluster brought up with --{path.needs}")
    return config


class LaunchPath:
    """How launches reach their processes, from a launch configuration: across a test
    cluster (--cluster) through cluster.sh run, or, with a launcher named (--launcher,
    --hostfile), that launcher on the cluster's first host as on a login node (cluster.sh
    shell), placing the ranks round-robin over the hosts as cluster.sh run does (--map-by);
    without --cluster the launcher as it is."""

    def __init__(self, config: LaunchConfig) -> None:
        mpi = config.mpi
        self.cluster = config.cluster.name if config.cluster else None
        self.hostfile = config.hostfile
        # The test cluster's hosts and slots per host, from its status.
        self.hosts = config.cluster.hosts if config.cluster else 0
        self.slots = config.cluster.slots if config.cluster else 0
        self.map_by = config.map_by
        if self.cluster and not (config.launcher_given or self.hostfile):
            self.kind = "cluster"
            self.words = [config.cluster_script, "run", "--name", self.cluster,
                          "--map-by", self.map_by]
            if mpi == MPICH:
                self.words += ["--mpi", MPICH]
            self.name = " ".join(["cluster.sh"] + self.words[1:2] + self.words[6:])
            if config.rank_cpus:
                self.words += ["--rank-cpus", config.rank_cpus]
            return
        if config.rank_cpus:
            raise UsageError("--rank-cpus places the ranks that cluster.sh run starts: not with "
                             "--launcher or --hostfile")
        launcher = shlex.split(config.launcher)
        self.kind = SRUN if any(os.path.basename(w) == SRUN for w in launcher) else mpi
        self.name = os.path.basename(launcher[0]) if launcher else ""
        if self.hostfile:
            if self.kind == SRUN:
                raise UsageError("--hostfile names the hosts of mpirun or mpiexec: srun takes "
                                 "its nodes from Slurm")
            launcher += [HOSTFILE_FLAGS[self.kind], self.hostfile]
            self.name += " " + HOSTFILE_FLAGS[self.kind]
        shell = ([config.cluster_script, "shell", "--name", self.cluster, "--"]
                 if self.cluster else [])
        self.words = shell + launcher

    @property
    def needs(self) -> str | None:
        """What the test cluster must run for this path: "slurm", "ssh" or None."""
        if not self.cluster or self.kind == "cluster":
            return None
        return "slurm" if self.kind == SRUN else ("ssh" if self.hostfile else None)

    @property
    def remote(self) -> bool:
        """Whether the processes may run on other machines than this one (a real cluster),
        where a directory made here does not exist."""
        return not self.cluster and (self.kind == SRUN or bool(self.hostfile))

    def placement(self, processes: int) -> list[str]:
        """Words that place the ranks over the test cluster's hosts by --map-by, as each
        launcher says it: round-robin (node) or in blocks of the hosts' slots (slot)."""
        if not self.cluster or self.kind == "cluster":
            return []
        blocks = self.map_by == "slot"
        if self.kind == SRUN:
            words = ["-N", str(min(processes, self.hosts) if not blocks else
                               min(self.hosts, -(-processes // max(1, self.slots)))),
                     "--distribution=" + ("block" if blocks else "cyclic")]
            return words + (["--overcommit"] if processes > self.hosts * self.slots else [])
        if self.kind == OPENMPI:
            return ["--map-by", self.map_by]
        return ["-ppn", str(self.slots if blocks else 1)]

    def launcher_words(self, processes: int) -> list[str]:
        """The words before the program: launcher, placement and process count."""
        return self.words + self.placement(processes) + [COUNT_FLAGS[self.kind], str(processes)]


def run_guarded(config: LaunchConfig, command: Sequence[str], environment: dict,
                results_in: Callable[[str], bool]) -> finalize_guard.Launch:
    """Runs one launch's command (LaunchConfig.command) in environment under the finalize
    guard: a launch still running config.grace seconds after results_in says its results
    are in is ended, its results kept. OSError where it cannot start."""
    with tempfile.TemporaryDirectory(prefix="sweep-", dir=config.scratch_parent) as shm:
        if not config.path.remote:
            # Keeps Open MPI's shared-memory files removable if a run is killed.
            environment.setdefault("OMPI_MCA_btl_vader_backing_directory", shm)
        # The timeout wrap ends a launch that hangs before its results; the guard's own
        # bound only backs it up.
        return finalize_guard.run(list(command), results_in=results_in, grace=config.grace,
                                  timeout=config.timeout + 30, env=environment)


class Launcher:
    """Launches gather -p for one routine and reads its timing lines.

    How is the launch configuration's (LaunchConfig); environment is what every launch runs
    with (the configuration's, a copy a caller may add to); a routine's own settings
    (Variant.environment) come on top. With verify every launch verifies the routine (-v)
    at its first size. A launch whose results are in but that still runs the grace later
    is ended as hung in MPI_Finalize, its results kept and counted in finalize_hangs.
    before is words to start the program with (env NAME=VALUE ...: a preloaded library),
    placed where they reach every rank on every host."""

    def __init__(self, config: LaunchConfig, verify: bool = False) -> None:
        self.config = config
        self.path = config.path
        self.gather = config.gather
        self.timeout = config.timeout
        self.verify = verify
        self.grace = config.grace
        self.environment = dict(config.environment)
        self.launches = 0
        # Launches ended in MPI_Finalize, per (variant, processes, elements) they timed.
        self.finalize_hangs: collections.Counter = collections.Counter()
        self.hung_launches = 0

    def command(self, variant: Variant, processes: int, group: Sequence[int], iterations: str,
                before: Sequence[str] = ()) -> list[str]:
        """The words of one launch: the routine at the sizes of group (-t for a run)."""
        words = ["-p", f"-e{group[0]}", f"-i{iterations}"]
        if len(group) > 1:
            words.append(f"-t{group[1] - group[0]}x{len(group)}")
        if self.verify:
            words.append("-v")
        return self.config.command(processes, [self.gather] + words + variant.command_words(),
                                   before)

    def environment_for(self, processes: int) -> dict:
        """The environment of a launch of this many processes, before a routine's own."""
        return self.environment

    def run(self, variant: Variant, processes: int, group: Sequence[int], iterations: str,
            before: Sequence[str] = ()) -> dict[int, float]:
        """{elements: ms} for the sizes of group, from one launch."""
        command = self.command(variant, processes, group, iterations, before)
        environment = dict(self.environment_for(processes), **variant.environment())

        def results_in(out):
            found = timing_lines(out)
            return all(n in found for n in group)

        done = self.launch(command, environment, results_in)
        times = timing_lines(done.stdout)
        missing = [n for n in group if n not in times]
        if missing:
            raise BenchError(f"run printed no timing line for {missing[0]} elements: "
                             f"{shlex.join(command)}")
        if done.outcome == finalize_guard.FINALIZE_HANG:
            for n in group:
                self.finalize_hangs[(variant, processes, n)] += 1
        return {n: times[n] for n in group}

    def launch(self, command: Sequence[str], environment: dict,
               results_in: Callable[[str], bool]) -> finalize_guard.Launch:
        """Runs one launch's command under the finalize guard: its outcome, or BenchError
        where it timed out or failed. A launch ended in MPI_Finalize counts in
        hung_launches."""
        try:
            done = run_guarded(self.config, command, environment, results_in)
        except OSError as error:
            raise BenchError(f"cannot start {shlex.join(command)}: {error}")
        self.launches += 1
        if done.outcome == finalize_guard.TIMEOUT or (
                done.outcome == finalize_guard.EXITED and done.returncode == 124):
            raise BenchError(f"run timed out after {self.timeout} s: {shlex.join(command)}")
        if done.outcome == finalize_guard.EXITED and done.returncode != 0:
            reason = first_meaningful_line(done.stderr) or first_meaningful_line(done.stdout)
            raise BenchError(f"run failed with exit status {done.returncode}: "
                             f"{shlex.join(command)}" + (f": {reason}" if reason else ""))
        if done.outcome == finalize_guard.FINALIZE_HANG:
            self.hung_launches += 1
        return done
