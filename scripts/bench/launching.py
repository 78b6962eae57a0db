"""Starting the program under the MPI launcher: one launch times one routine at a group of
sizes. The command of a launch is put together in one place, Launcher.command."""
import os
import re
import shlex
import shutil
import subprocess
import tempfile

from .console import SweepError, first_meaningful_line
from .environment import MPI_ENVIRONMENT, ROOT

TIMING_LINE = re.compile(r"(\d+) (-?\d+\.\d+)")
PIN_SCRIPT = os.path.join(ROOT, "scripts", "pin-rank.sh")


class Launcher:
    """Launches gather -p for one routine and reads its timing lines.

    mpirun is the launcher's command (words), or cluster.sh run across a test cluster;
    environment is what every launch runs with (the caller's environment, then the MPI
    environment's defaults); a routine's own settings (Variant.environment) come on top."""

    def __init__(self, args):
        self.mpirun = shlex.split(args.mpirun)
        if args.cluster:
            self.mpirun = [args.cluster_script, "run", "--name", args.cluster]
            if getattr(args, "rank_cpus", None):
                self.mpirun += ["--rank-cpus", args.rank_cpus]
        self.gather = args.gather
        self.timeout = args.timeout
        self.verify = args.verify
        self.wrap = ["timeout", "-k", "5", str(args.timeout)] if shutil.which("timeout") else []
        self.pin = [PIN_SCRIPT, args.pin] if args.pin else []
        self.environment = dict(os.environ)
        for key, value in MPI_ENVIRONMENT.items():
            self.environment.setdefault(key, value)

    def command(self, variant, processes, group, iterations):
        """The words of one launch: the routine at the sizes of group (-t for a run)."""
        words = ["-p", f"-e{group[0]}", f"-i{iterations}"]
        if len(group) > 1:
            words.append(f"-t{group[1] - group[0]}x{len(group)}")
        if self.verify:
            words.append("-v")
        return (self.wrap + self.mpirun + ["-np", str(processes)] + self.pin + [self.gather]
                + words + variant.command_words())

    def run(self, variant, processes, group, iterations):
        """{elements: ms} for the sizes of group, from one launch."""
        command = self.command(variant, processes, group, iterations)
        environment = dict(self.environment, **variant.environment())
        with tempfile.TemporaryDirectory(prefix="sweep-") as shm:
            # Keeps Open MPI's shared-memory files removable if a run is killed.
            environment.setdefault("OMPI_MCA_btl_vader_backing_directory", shm)
            try:
                done = subprocess.run(command, capture_output=True, text=True, env=environment,
                                      timeout=self.timeout + 30, stdin=subprocess.DEVNULL)
            except subprocess.TimeoutExpired:
                raise SweepError(f"run timed out after {self.timeout} s: {shlex.join(command)}")
            except OSError as error:
                raise SweepError(f"cannot start {shlex.join(command)}: {error}")
        if done.returncode != 0:
            if done.returncode == 124:
                raise SweepError(f"run timed out after {self.timeout} s: {shlex.join(command)}")
            reason = first_meaningful_line(done.stderr) or first_meaningful_line(done.stdout)
            raise SweepError(f"run failed with exit status {done.returncode}: "
                             f"{shlex.join(command)}" + (f": {reason}" if reason else ""))
        times = {}
        for line in done.stdout.splitlines():
            match = TIMING_LINE.fullmatch(line.strip())
            if match:
                times[int(match.group(1))] = float(match.group(2))
        missing = [n for n in group if n not in times]
        if missing:
            raise SweepError(f"run printed no timing line for {missing[0]} elements: "
                             f"{shlex.join(command)}")
        return {n: times[n] for n in group}
