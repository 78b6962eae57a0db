#!/usr/bin/env python3
"""Times builds of the harness side by side in one run.

A build is LABEL=TREE[+PATCH][,KEY=VALUE...]: TREE is a git revision of this repository or
"." for the working tree as it is, PATCH a file applied to a copy of it with patch -p1, and
every KEY=VALUE an environment setting for that build's launches (KEY= removes the setting).
A build launches with the MPI environment of its own tree (scripts/mpi.env with
scripts/bench.env over it), so a revision from before a change of that environment runs as
it was measured then. Each build is
compiled once (Release, no tests) in a scratch directory. Then, round after
round, every routine at every size is launched once per build, the order of the builds
rotating from round to round, so that drift of the shared machine hits all builds alike; a
figure is the median over the rounds of the shortest call that gather reports, as in
scripts/sweep.py, whose launcher, MPI environment and statistics (gathertools.bench) this reuses.
The routines are checked against each build's registry (registry.json beside its program) as
soon as it is built; a build of a revision from before the registry is checked against
another build's.

    scripts/compare-builds.py --cores 0-3 --np 4 --sizes 1000,10000 \\
        --build before=main \\
        --build after=. \\
        --build no-staging=.+tools/staging/no-staging.patch \\
        --routines bidir:gather,mpi:gather --ratio after/no-staging

Prints a Markdown table (median us, min to max of the rounds, and the ratios asked for, each
with its verdict: faster or slower beyond noise and by more than the threshold, tied, or
undecided) and, where a calibrated profile matches the process count and library
(--profile, default docs/model), each cell's bound: the least time any algorithm could take
there (scripts/gathertools/model/bounds.py) and its binding term; --csv writes every launch's figure.
Standard library only.
"""
import argparse
import csv
import dataclasses
import json
import os
import shlex
import shutil
import subprocess
import sys
import tempfile
import time

from gathertools.model.bounds import Bounds, add_profile_argument
from gathertools.paths import ROOT
from . import stats
from .cli import Parser, iterations_argument, positive, sizes_argument, threshold_argument
from .console import BenchError, Progress, failed, say
from .environment import MPI_ENVIRONMENT, benchmark_environment, mpi_environment
from .launching import LaunchConfig, Launcher
from .plan import iterations_for
from .registry import LIBRARY_FORM, OPERATIONS, REGISTRY_FILE, Registry, TITLES, Variant

class Build:
    def __init__(self, text):
        label, sep, rest = text.partition("=")
        if not sep or not label or not rest:
            raise BenchError(f"--build {text!r}: give LABEL=TREE[+PATCH][,KEY=VALUE...]")
        source, *settings = rest.split(",")
        self.label = label
        self.tree, _, patch = source.partition("+")
        self.patch = os.path.abspath(patch) if patch else None
        self.environment = {}
        for setting in settings:
            key, sep, value = setting.partition("=")
            if not sep or not key:
                raise BenchError(f"--build {text!r}: {setting!r} is not KEY=VALUE")
            self.environment[key] = value
        self.gather = None
        self.registry = None  # None for a revision whose build writes no registry
        self.mpi_environment = dict(MPI_ENVIRONMENT)

    def prepare(self, work: str, jobs: int) -> None:
        """Builds gather for this build in work/LABEL; sets self.gather and self.registry."""
        source = os.path.join(work, self.label, "src")
        binary = os.path.join(work, self.label, "build")
        shutil.rmtree(source, ignore_errors=True)
        os.makedirs(source)
        if self.tree == ".":
            # The working tree as it is, files not yet committed included.
            files = subprocess.run(["git", "-C", ROOT, "ls-files", "-z", "--cached", "--others",
                                    "--exclude-standard"], check=True, capture_output=True).stdout
            packed = subprocess.run(["tar", "--null", "-T", "-", "-cf", "-"], cwd=ROOT,
                                    input=files, check=True, capture_output=True).stdout
            subprocess.run(["tar", "-xf", "-", "-C", source], input=packed, check=True)
        else:
            archive = subprocess.run(["git", "-C", ROOT, "archive", self.tree],
                                     capture_output=True)
            if archive.returncode != 0:
                raise BenchError(f"build {self.label}: no git revision {self.tree!r}")
            subprocess.run(["tar", "-xf", "-", "-C", source], input=archive.stdout, check=True)
        if self.patch:
            with open(self.patch) as f:
                done = subprocess.run(["patch", "-s", "-p1"], cwd=source, stdin=f,
                                      capture_output=True, text=True)
            if done.returncode != 0:
                raise BenchError(f"build {self.label}: {self.patch} does not apply: "
                                 + (done.stdout + done.stderr).strip().splitlines()[0])
        run(["cmake", "-S", source, "-B", binary, "-DCMAKE_BUILD_TYPE=Release",
             "-DGATHER_BUILD_TESTS=OFF", "-DMPI_EXECUTABLE_SUFFIX=.openmpi"])
        # The default targets: the program and, where the revision has it, its registry
        # (one left by an earlier build in a kept --work directory must not count).
        registry = os.path.join(binary, REGISTRY_FILE)
        if os.path.exists(registry):
            os.remove(registry)
        run(["cmake", "--build", binary, "-j", str(jobs)])
        self.gather = os.path.join(binary, "gather")
        self.registry = Registry(registry) if os.path.exists(registry) else None
        self.mpi_environment = tree_environment(source, self.label)


# The name the tool's lines on standard error begin with.
NAME = "sweep"
# Trees from before scripts/bench.env held their benchmark settings in code: asked of the
# tree's own interpreter, in the tree's scripts directory, module by module as they were.
OLD_ENVIRONMENT_QUESTION = """import json
for name in ("bench.environment", "sweep"):
    try:
        module = __import__(name, fromlist=["x"])
    except Exception:
        continue
    print(json.dumps({key: getattr(module, key) for key in ("MPI_ENVIRONMENT",
                      "BENCHMARK_ENVIRONMENT") if isinstance(getattr(module, key, None), dict)}))
    break
"""


def tree_environment(source: str, label: str) -> dict:
    """The MPI environment the tree's own sweep launches with: its scripts/mpi.env with its
    scripts/bench.env over it; for a tree from before bench.env, the MPI_ENVIRONMENT its
    bench/environment.py (or older sweep.py) gives, asked of a Python of its own; for a tree
    whose code names none (the launcher then read scripts/mpi.env itself), that file with
    the BENCHMARK_ENVIRONMENT it names, if any; else this tree's."""
    scripts = os.path.join(source, "scripts")
    if os.path.exists(os.path.join(scripts, "bench.env")):
        return {**mpi_environment(os.path.join(scripts, "mpi.env")),
                **mpi_environment(os.path.join(scripts, "bench.env"))}
    names = {}
    if os.path.isdir(scripts):
        done = subprocess.run([sys.executable, "-c", OLD_ENVIRONMENT_QUESTION], cwd=scripts,
                              capture_output=True, text=True, timeout=60,
                              env={k: v for k, v in os.environ.items() if k != "PYTHONPATH"})
        try:
            names = json.loads(done.stdout.strip().splitlines()[-1]) if done.returncode == 0 \
                and done.stdout.strip() else {}
        except ValueError:  # a tree's script of any age: whatever fails, the file below decides
            names = {}
        if "MPI_ENVIRONMENT" in names:
            return dict(names["MPI_ENVIRONMENT"])
    try:
        return {**mpi_environment(os.path.join(scripts, "mpi.env")),
                **names.get("BENCHMARK_ENVIRONMENT", {})}
    except OSError:
        say(f"build {label}: its tree names no MPI environment; launching with this tree's", NAME)
        return dict(MPI_ENVIRONMENT)


def run(command: list[str]) -> None:
    done = subprocess.run(command, capture_output=True, text=True)
    if done.returncode != 0:
        tail = "\n".join((done.stdout + done.stderr).strip().splitlines()[-15:])
        raise BenchError(f"{shlex.join(command)} failed:\n{tail}")


@dataclasses.dataclass(frozen=True)
class RoutineWord:
    """A routine as --routines names it; which ones exist each build's registry says."""
    text: str
    type_word: str
    operation: str
    blocking: bool


def routine(text: str) -> "RoutineWord":
    type_word, sep, operation = text.partition(":")
    blocking = type_word.startswith("b_")
    type_word = type_word[2:] if blocking else type_word
    if not sep or not type_word or operation not in OPERATIONS:
        raise argparse.ArgumentTypeError(f"{text!r} is not [b_]TYPE:OPERATION")
    return RoutineWord(text, type_word, operation, blocking)


def plan_routines(words: list, registry: Registry, processes: int) -> list[Variant]:
    """The variants that words name in registry, each checked to run on processes."""
    variants = []
    for word in words:
        if word.type_word not in registry.types:
            raise BenchError(f"{word.text}: unknown TYPE word {word.type_word!r} "
                             f"(choose from {', '.join(registry.types)})")
        forms = registry.forms(word.type_word, word.operation)
        if forms and forms[0].form == LIBRARY_FORM:
            if word.blocking:
                raise BenchError(f"{word.text}: {word.type_word} has only the library's "
                                 "form; drop the b_")
            variant = forms[0]
        else:
            form = "blocking" if word.blocking else "non-blocking"
            found = next((v for v in forms if v.form == form), None)
            if found is None:
                raise BenchError(f"{word.text}: {word.type_word} has no {form} "
                                 f"{TITLES[word.operation]}")
            variant = found
        reason = variant.admits(processes, registry)
        if reason:
            raise BenchError(f"{variant.label} {variant.operation} {reason}")
        variants.append(variant)
    return variants


def check_build(args: argparse.Namespace, build: "Build") -> list | None:
    """The routines planned on a build's registry (None: it has none)."""
    if build.registry is None:
        return None
    try:
        return plan_routines(args.routines, build.registry, args.np)
    except BenchError as error:
        raise BenchError(f"build {build.label}: {error}")


def check_unregistered(builds: list, planned: list) -> list:
    """The routines every build runs: as the first build with a registry plans them
    (planned: each build's check_build); builds without one run those."""
    variants = next((v for v in planned if v is not None), None)
    if variants is None:
        raise BenchError(f"no build wrote {REGISTRY_FILE} (revisions before the "
                         "routine registry do not): add a build of a newer revision")
    with_registry = next(b.label for b in builds if b.registry is not None)
    for build in builds:
        if build.registry is None:
            say(f"build {build.label}: no {REGISTRY_FILE} (a revision from before "
                f"it); runs the routines as build {with_registry}'s registry has them", NAME)
    return variants


def parse_arguments(argv: list[str]) -> argparse.Namespace:
    parser = Parser(prog="compare-builds.py",
                    description="Times builds of the harness side by side in one run.")
    parser.add_argument("--build", action="append", type=Build, required=True,
                        help="LABEL=TREE[+PATCH][,KEY=VALUE...]; give two or more")
    parser.add_argument("--routines", type=lambda t: [routine(w) for w in t.split(",") if w],
                        required=True, help="comma list of [b_]TYPE:OPERATION")
    parser.add_argument("--sizes", type=sizes_argument, required=True,
                        help="elements per process, a list or MIN:MAX:FACTOR")
    parser.add_argument("--np", type=positive, default=4, help="processes (default 4)")
    parser.add_argument("--rounds", type=positive, default=3, help="default 3")
    parser.add_argument("--iterations", type=iterations_argument, default="auto",
                        help="timed calls per launch, or auto as in sweep.py")
    parser.add_argument("--cores", help="pin every launch to these cores (taskset -c)")
    parser.add_argument("--ratio", action="append", default=[], metavar="A/B",
                        help="print the ratio of build A's median over build B's")
    parser.add_argument("--threshold", type=threshold_argument, default=stats.THRESHOLD,
                        metavar="PERCENT",
                        help=f"builds differ only by more than this many percent (default "
                       f"{stats.THRESHOLD * 100:g})")
    parser.add_argument("--csv", help="write every launch's figure here")
    parser.add_argument("--work", help="directory to build in and keep (default: a temporary one)")
    parser.add_argument("--jobs", type=positive, default=4, help="build jobs (default 4)")
    parser.add_argument("--mpirun", default=os.environ.get("MPIEXEC", "mpirun"),
                        help="MPI launcher command (default $MPIEXEC, else mpirun)")
    parser.add_argument("--timeout", type=positive, default=600,
                        help="seconds one launch may take")
    add_profile_argument(parser)
    args = parser.parse_args(argv)
    labels = [b.label for b in args.build]
    if len(set(labels)) != len(labels) or len(labels) < 2:
        raise BenchError("give two or more builds with different labels")
    for ratio in args.ratio:
        a, _, b = ratio.partition("/")
        if a not in labels or b not in labels:
            raise BenchError(f"--ratio {ratio}: name two of the builds ({', '.join(labels)})")
    return args


def launcher_for(build: "Build", args: argparse.Namespace) -> Launcher:
    """The launcher of a build's program: on this machine, under the build's settings."""
    # The user's environment first, then the tree's settings, then the build's own.
    environment = benchmark_environment(build.mpi_environment)
    for key, value in build.environment.items():
        if value:
            environment[key] = value
        else:
            environment.pop(key, None)
    return Launcher(LaunchConfig(
        gather=build.gather, timeout=args.timeout, environment=environment,
        launcher=(f"taskset -c {args.cores} " if args.cores else "") + args.mpirun))


def measure(args: argparse.Namespace, launchers: dict, variants: list) -> tuple[dict, list]:
    """Every build's launches of the variants, the builds in rotating order each round:
    {(build, variant, elements): [ms]} and a row per launch."""
    builds = args.build
    plan = [(rnd, v, n) for rnd in range(args.rounds) for v in variants for n in args.sizes]
    progress = Progress(len(plan) * len(builds), NAME)
    times: dict = {}
    rows = []
    done = 0
    for rnd, v, n in plan:
        shift = rnd % len(builds)
        for build in builds[shift:] + builds[:shift]:
            elapsed = time.monotonic() - progress.start
            left = elapsed / done * (progress.total - done) if done else 0
            progress.show(done, f"round {rnd + 1}, {v.label} {v.operation} {n}, {build.label}", left)
            iterations = iterations_for((n,), args.iterations)
            ms = launchers[build.label].run(v, args.np, (n,), iterations)[n]
            times.setdefault((build.label, v, n), []).append(ms)
            rows.append({"round": rnd + 1, "build": build.label, "operation": v.operation,
                         "routine": v.label, "processes": args.np, "elements": n, "ms": ms})
            done += 1
    Progress.clear()
    return times, rows


def table(args: argparse.Namespace, times: dict, variants: list, bounds: Bounds | None = None) \
        -> str:
    """The Markdown table of the builds' medians, their ratios and (with bounds) bounds."""
    labels = [b.label for b in args.build]
    bounded = bounds is not None and bounds.profile(args.np) is not None
    head = ["operation", "routine", "elements"] + [f"{b} us" for b in labels] + args.ratio \
        + (["bound us (term)"] if bounded else [])
    lines = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    for v in variants:
        for n in args.sizes:
            medians = {b: stats.median(times[(b, v, n)]) for b in labels}
            cells = [TITLES[v.operation], v.label, str(n)]
            for b in labels:
                t = times[(b, v, n)]
                cells.append(f"{medians[b] * 1000:.1f} ({min(t) * 1000:.1f} to {max(t) * 1000:.1f})")
            for ratio in args.ratio:
                a, _, b = ratio.partition("/")
                if medians[b] > 0:
                    verdict = stats.compare(times[(a, v, n)], times[(b, v, n)],
                                            args.threshold).verdict
                    cells.append(f"{medians[a] / medians[b]:.2f} {verdict}")
                else:
                    cells.append("-")
            if bounded and bounds is not None:
                b = bounds.of(v.operation, args.np, n)
                cells.append(f"{b.ms * 1000:.3g} ({b.term})")
            lines.append("| " + " | ".join(cells) + " |")
    if args.ratio:
        lines.append("")
        lines.append(f"A/B: the ratio of the medians; faster or slower where the "
                     f"{stats.LEVEL:.0%} interval of the ratio (Mann-Whitney over the rounds) "
                     f"lies wholly beyond {args.threshold:.0%}, tied where it lies within, "
                     f"undecided otherwise ({stats.decidable_launches(stats.ALPHA)} rounds at "
                     f"least decide).")
    profile = bounds.profile(args.np) if bounds is not None else None
    if profile is not None:
        lines.append("")
        lines.append(f"bound: the least time any algorithm could take there under the costs of "
                     f"{profile.name} (scripts/gathertools/model/bounds.py), and the term "
                     f"that binds it.")
    return "\n".join(lines)


def main(argv: list[str] | None = None) -> int:
    try:
        args = parse_arguments(sys.argv[1:] if argv is None else argv)
        with tempfile.TemporaryDirectory(prefix="compare-builds-") as scratch:
            work = args.work or scratch
            launchers = {}
            planned = []
            for build in args.build:
                say(f"building {build.label}", NAME)
                build.prepare(work, args.jobs)
                planned.append(check_build(args, build))
                launchers[build.label] = launcher_for(build, args)
            variants = check_unregistered(args.build, planned)
            library = next(b.registry.library for b in args.build if b.registry is not None)
            # The builds run on this machine alone: every process on one host, the
            # placement the bounds take without a link.
            bounds = Bounds(args.profile, library, link=None)
            if bounds.profile(args.np) is None:
                say(bounds.missing_text(args.np), NAME)
            times, rows = measure(args, launchers, variants)
        if args.csv:
            with open(args.csv, "w", newline="") as f:
                writer = csv.DictWriter(f, fieldnames=list(rows[0]))
                writer.writeheader()
                writer.writerows(rows)
        print(table(args, times, variants, bounds))
    except (BenchError, KeyboardInterrupt) as error:
        return failed(error, NAME)
    return 0


if __name__ == "__main__":
    sys.exit(main())
