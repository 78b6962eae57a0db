"""Starting the program under an MPI launcher: one launch times one routine at a group of
sizes. The command of a launch is put together in one place, Launcher.command; how the
launches reach their processes (a test cluster's own agent, or a real launcher such as
srun or mpirun with a hostfile, on the test cluster from its first host) in LaunchPath."""
import collections
import os
import re
import shlex
import shutil
import tempfile

from gathertools.lab import finalize_guard
from gathertools.lab.cluster import DEFAULT_MAPPING
from gathertools.paths import PIN_SCRIPT
from .console import BenchError, UsageError, first_meaningful_line
from .environment import MPI_ENVIRONMENT

TIMING_LINE = re.compile(r"(\d+) (-?\d+\.\d+)")

# The MPI libraries a build links, by the name its registry gives them.
OPENMPI, MPICH = "openmpi", "mpich"
LIBRARY_NAMES = {OPENMPI: "Open MPI", MPICH: "MPICH"}
# Each library's launcher when none is named, and the build directory of its program.
DEFAULT_LAUNCHERS = {OPENMPI: "mpirun", MPICH: "mpiexec.mpich"}
BUILD_DIRECTORIES = {OPENMPI: "build", MPICH: "build-mpich"}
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


def library_of(name):
    """OPENMPI or MPICH for the library a registry names ("Open MPI v4.1.4"), else None."""
    return next((key for key, words in LIBRARY_NAMES.items() if name.startswith(words)), None)


def timing_lines(text):
    """{elements: ms} of the -p lines in text."""
    times = {}
    for line in text.splitlines():
        match = TIMING_LINE.fullmatch(line.strip())
        if match:
            times[int(match.group(1))] = float(match.group(2))
    return times


class LaunchPath:
    """How launches reach their processes, from the launcher options (see
    cli.add_launcher_arguments): across a test cluster (--cluster) through cluster.sh run,
    or, with a launcher named (--launcher, --hostfile), that launcher on the cluster's
    first host as on a login node (cluster.sh shell), placing the ranks round-robin over
    the hosts as cluster.sh run does (--map-by); without --cluster the launcher as it is."""

    def __init__(self, args):
        mpi = getattr(args, "mpi", None) or OPENMPI
        self.cluster = getattr(args, "cluster", None)
        self.hostfile = getattr(args, "hostfile", None)
        # The test cluster's hosts and slots per host, from its status.
        state = getattr(args, "cluster_state", None) or {}
        self.hosts = int(state.get("hosts") or 0)
        self.slots = int(state.get("slots") or 0)
        self.map_by = getattr(args, "map_by", None) or DEFAULT_MAPPING
        if self.cluster and not (getattr(args, "launcher_given", False) or self.hostfile):
            self.kind = "cluster"
            self.words = [args.cluster_script, "run", "--name", self.cluster,
                          "--map-by", self.map_by]
            if mpi == MPICH:
                self.words += ["--mpi", MPICH]
            self.name = " ".join(["cluster.sh"] + self.words[1:2] + self.words[6:])
            if getattr(args, "rank_cpus", None):
                self.words += ["--rank-cpus", args.rank_cpus]
            return
        if getattr(args, "rank_cpus", None):
            raise UsageError("--rank-cpus places the ranks that cluster.sh run starts: not with "
                             "--launcher or --hostfile")
        launcher = shlex.split(args.mpirun)
        self.kind = SRUN if any(os.path.basename(w) == SRUN for w in launcher) else mpi
        self.name = os.path.basename(launcher[0]) if launcher else ""
        if self.hostfile:
            if self.kind == SRUN:
                raise UsageError("--hostfile names the hosts of mpirun or mpiexec: srun takes "
                                 "its nodes from Slurm")
            launcher += [HOSTFILE_FLAGS[self.kind], self.hostfile]
            self.name += " " + HOSTFILE_FLAGS[self.kind]
        shell = [args.cluster_script, "shell", "--name", self.cluster, "--"] if self.cluster else []
        self.words = shell + launcher

    @property
    def needs(self):
        """What the test cluster must run for this path: "slurm", "ssh" or None."""
        if not self.cluster or self.kind == "cluster":
            return None
        return "slurm" if self.kind == SRUN else ("ssh" if self.hostfile else None)

    @property
    def remote(self):
        """Whether the processes may run on other machines than this one (a real cluster),
        where a directory made here does not exist."""
        return not self.cluster and (self.kind == SRUN or bool(self.hostfile))

    def placement(self, processes):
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

    def launcher_words(self, processes):
        """The words before the program: launcher, placement and process count."""
        return self.words + self.placement(processes) + [COUNT_FLAGS[self.kind], str(processes)]


class Launcher:
    """Launches gather -p for one routine and reads its timing lines.

    The launch path comes from the launcher options of args (LaunchPath); environment is
    what every launch runs with (the caller's environment, then the MPI environment's
    defaults); a routine's own settings (Variant.environment) come on top. A launch whose
    results are in but that still runs `grace` seconds later is ended as hung in
    MPI_Finalize, its results kept and counted in finalize_hangs. before is words to start
    the program with (env NAME=VALUE ...: a preloaded library), placed where they reach
    every rank on every host."""

    def __init__(self, args):
        self.path = LaunchPath(args)
        self.gather = args.gather
        self.timeout = args.timeout
        self.verify = getattr(args, "verify", False)
        self.grace = getattr(args, "grace", None) or FINALIZE_GRACE
        self.wrap = ["timeout", "-k", "5", str(args.timeout)] if shutil.which("timeout") else []
        self.pin = [PIN_SCRIPT, args.pin] if getattr(args, "pin", None) else []
        self.environment = dict(os.environ)
        for key, value in MPI_ENVIRONMENT.items():
            self.environment.setdefault(key, value)
        # Where a launch on this machine keeps Open MPI's shared-memory files (None: a
        # temporary directory of the system's).
        self.shm_parent = None
        self.launches = 0
        # Launches ended in MPI_Finalize, per (variant, processes, elements) they timed.
        self.finalize_hangs = collections.Counter()
        self.hung_launches = 0

    def command(self, variant, processes, group, iterations, before=()):
        """The words of one launch: the routine at the sizes of group (-t for a run)."""
        words = ["-p", f"-e{group[0]}", f"-i{iterations}"]
        if len(group) > 1:
            words.append(f"-t{group[1] - group[0]}x{len(group)}")
        if self.verify:
            words.append("-v")
        return (self.wrap + self.path.launcher_words(processes) + RANK0_STDOUT + self.pin
                + list(before) + [self.gather] + words + variant.command_words())

    def environment_for(self, processes):
        """The environment of a launch of this many processes, before a routine's own."""
        return self.environment

    def run(self, variant, processes, group, iterations, before=()):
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

    def launch(self, command, environment, results_in):
        """Runs one launch's command under the finalize guard: its outcome, or BenchError
        where it timed out or failed. A launch ended in MPI_Finalize counts in
        hung_launches."""
        with tempfile.TemporaryDirectory(prefix="sweep-", dir=self.shm_parent) as shm:
            if not self.path.remote:
                # Keeps Open MPI's shared-memory files removable if a run is killed.
                environment.setdefault("OMPI_MCA_btl_vader_backing_directory", shm)
            try:
                # The timeout wrap ends a launch that hangs before its results; the
                # guard's own bound only backs it up.
                done = finalize_guard.run(command, results_in=results_in, grace=self.grace,
                                          timeout=self.timeout + 30, env=environment)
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
