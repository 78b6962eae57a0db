#!/usr/bin/env python3
"""Times the harness's algorithms against the MPI library over sizes and process counts.

Drives the gather program under the MPI launcher, one launch per (algorithm, form,
processes, group of sizes, round). Every round runs every algorithm once per size group,
in an order that rotates from round to round, so that drift of a shared machine hits
all algorithms alike. A routine's figure is the median over the rounds of the per-launch
minimum that gather reports, with the smallest and largest of those minima as its spread.

What runs where (the TYPE words, their forms, the process counts each routine runs on)
comes from the program's registry, registry.json beside it, which the build writes.

Writes a CSV (a cell's rows as soon as its last round is measured; after a failure the
rows measured so far), prints ranked tables, and on request draws gnuplot PNGs and
writes the tables as Markdown. Standard library only.
"""
import argparse
import csv
import json
import math
import os
import re
import shlex
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass

OPERATIONS = ("gather", "reduce", "redscat")
TITLES = {"gather": "all-gather", "reduce": "all-reduce", "redscat": "reduce-scatter"}
# The Open MPI collective behind each operation, as coll tuned names it.
COLLECTIVES = {"gather": "allgather", "reduce": "allreduce", "redscat": "reduce_scatter"}
FORMS = ("non-blocking", "blocking")
LIBRARY_FORM = "library"
# The library's algorithms that correspond to hand-written ones: ring to ring, recursive
# doubling to bidir, Rabenseifner and recursive halving to rec, the library's ring
# all-reduce and reduce-scatter (block-wise around the ring) to buck, and the ones through
# a root (gather or reduce, then broadcast or scatter) to fan.
MATCHED = {
    "gather": ("ring", "recursive_doubling", "linear"),
    "reduce": ("ring", "recursive_doubling", "rabenseifner", "nonoverlapping"),
    "redscat": ("ring", "recursive_halving", "non-overlapping"),
}
# Library algorithms that refuse some process counts.
LIBRARY_PROCESS_RULES = {("allgather", "two_proc"): (lambda p: p == 2, "exactly 2 processes")}
# Settings of benchmark launches only, over the MPI environment file, applied to
# every routine and the library alike. Messages up to 32 KiB go through the
# shared-memory queues (copy in, copy out) rather than the single-copy
# transport: there the receiver reads the sender's buffer through the kernel,
# and a sender that refills a buffer its partner read pays a cache-coherence
# miss per line inside the timed call. The tests keep the 4 KiB default: their
# wrong blocking orders must hang above it.
BENCHMARK_ENVIRONMENT = {"OMPI_MCA_btl_vader_eager_limit": "32768"}
CSV_FIELDS = ("operation", "type", "form", "processes", "elements", "bytes", "median_ms",
              "min_ms", "max_ms", "ratio_to_library", "runs")
TIMING_LINE = re.compile(r"(\d+) (-?\d+\.\d+)")
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PIN_SCRIPT = os.path.join(ROOT, "scripts", "pin-rank.sh")
# Settings that let Open MPI run as root, oversubscribed, without busy-polling.
MPI_ENVIRONMENT_FILE = os.path.join(ROOT, "scripts", "mpi.env")
# What runs where: the build writes the program's registry beside it.
REGISTRY_FILE = "registry.json"
CLUSTER_SCRIPT = os.path.join(ROOT, "scripts", "cluster.sh")
# The link profile of a sweep across a test cluster (scripts/cluster.sh), added to
# every row of its CSV.
LINK_FIELDS = ("hosts", "ranks_per_host", "delay_ms", "jitter_ms", "bandwidth_mbit",
               "loss_pct", "rtt_ms")


class SweepError(Exception):
    """An error that ends the sweep with one line on standard error."""


def say(message):
    Progress.clear()
    print(f"sweep: {message}", file=sys.stderr, flush=True)


def is_power_of_two(p):
    return p >= 1 and p & (p - 1) == 0


# ---------------------------------------------------------------------------- routines

@dataclass(frozen=True)
class Variant:
    """One routine to time: a hand-written algorithm in one form, or the library."""
    operation: str
    type: str
    form: str
    algorithm: str = ""   # library algorithm forced through coll tuned, if any
    algorithm_id: int = 0

    @property
    def type_word(self):
        return f"mpi[{self.algorithm}]" if self.algorithm else self.type

    @property
    def label(self):
        return ("b_" if self.form == "blocking" else "") + self.type_word

    @property
    def is_library(self):
        return self.type == "mpi"

    @property
    def is_baseline(self):
        return self.type == "mpi" and not self.algorithm

    def admits(self, processes, registry):
        """None when the routine runs on this many processes, else the reason it does not."""
        routine = registry.routine(self)
        if processes < routine["min_processes"] or (
                routine["power_of_two"] and not is_power_of_two(processes)):
            return f"needs {routine['needs']}"
        if self.algorithm:
            rule = LIBRARY_PROCESS_RULES.get((COLLECTIVES[self.operation], self.algorithm))
            if rule and not rule[0](processes):
                return f"needs {rule[1]}"
        return None

    def command_words(self):
        words = ["-b"] if self.form == "blocking" else []
        return words + [self.type, self.operation]

    def environment(self):
        if not self.algorithm:
            return {}
        collective = COLLECTIVES[self.operation]
        return {"OMPI_MCA_coll_tuned_use_dynamic_rules": "1",
                f"OMPI_MCA_coll_tuned_{collective}_algorithm": str(self.algorithm_id)}


def mpi_environment(path=MPI_ENVIRONMENT_FILE):
    """The NAME=VALUE lines of the MPI environment file."""
    found = {}
    with open(path) as f:
        for line in f:
            line = line.strip()
            if line and not line.startswith("#") and "=" in line:
                name, _, value = line.partition("=")
                found[name] = value
    return found


# What every benchmark launch runs with (a value in the caller's environment wins).
MPI_ENVIRONMENT = {**mpi_environment(), **BENCHMARK_ENVIRONMENT}


class Registry:
    """The program's routines (registry.json): TYPE words, forms and process rules."""

    def __init__(self, path):
        try:
            with open(path) as f:
                data = json.load(f)
            self.routines = {(r["type"], r["operation"], r["form"]): r for r in data["routines"]}
        except (OSError, ValueError, KeyError, TypeError) as error:
            raise SweepError(f"cannot read the program's routine registry {path} (the build "
                             f"writes it beside the gather program): {error}")
        self.types = list(dict.fromkeys(t for t, _, _ in self.routines))
        self.library = data.get("library", "")

    @staticmethod
    def beside(gather):
        return Registry(os.environ.get("GATHER_REGISTRY")
                        or os.path.join(os.path.dirname(os.path.abspath(gather)), REGISTRY_FILE))

    def routine(self, variant):
        return self.routines[(variant.type, variant.operation, variant.form)]

    def forms(self, type_word, operation):
        """The variants of one TYPE word and operation: one library form, or both forms."""
        if (type_word, operation, LIBRARY_FORM) in self.routines:
            return [Variant(operation, type_word, LIBRARY_FORM)]
        return [Variant(operation, type_word, form) for form in FORMS
                if (type_word, operation, form) in self.routines]

    def same_routine_as(self, variant):
        """The variant that runs the very same routine (a pipe2 cell that runs pipe's)."""
        twin = self.routine(variant)["same_as"]
        return Variant(variant.operation, twin, variant.form) if twin else None


def library_algorithms(ompi_info):
    """{collective: {name: id}} from ompi_info's coll tuned parameters."""
    try:
        text = subprocess.run([ompi_info, "--param", "coll", "tuned", "--level", "9"],
                              capture_output=True, text=True, timeout=60).stdout
    except (OSError, subprocess.TimeoutExpired) as error:
        raise SweepError(f"cannot run {ompi_info} to list the library's algorithms: {error}")
    found = {}
    for collective in COLLECTIVES.values():
        match = re.search(r'parameter "coll_tuned_%s_algorithm".*?Valid values: ([^\n]*)'
                          % collective, text, re.S)
        if match:
            pairs = re.findall(r'(\d+):"([^"]+)"', match.group(1))
            found[collective] = {name: int(number) for number, name in pairs if number != "0"}
    if not found:
        raise SweepError(f"{ompi_info} lists no coll tuned algorithms: forcing the library's "
                         "algorithms needs Open MPI")
    return found


def select_library_variants(spec, operations, ompi_info):
    """Library algorithms to add as baselines: none, matched, all, or NAME / OP:NAME list."""
    if spec in ("", "none"):
        return []
    table = library_algorithms(ompi_info)
    wanted = {op: [] for op in operations}
    if spec == "all":
        for op in operations:
            wanted[op] = list(table.get(COLLECTIVES[op], {}))
    elif spec == "matched":
        for op in operations:
            wanted[op] = [name for name in MATCHED[op] if name in table.get(COLLECTIVES[op], {})]
    else:
        for item in spec.split(","):
            op_word, _, name = item.rpartition(":")
            targets = operations
            if op_word:
                by_collective = {c: o for o, c in COLLECTIVES.items()}
                op = op_word if op_word in OPERATIONS else by_collective.get(op_word)
                if op is None:
                    raise SweepError(f"--mpi-algorithms: unknown operation {op_word!r}")
                targets = [op] if op in operations else []
            hits = [op for op in targets if name in table.get(COLLECTIVES[op], {})]
            if not hits:
                known = sorted({n for op in operations for n in table.get(COLLECTIVES[op], {})})
                raise SweepError(f"--mpi-algorithms: the library has no algorithm {name!r} for "
                                 f"the operations swept (it has: {', '.join(known)})")
            for op in hits:
                if name not in wanted[op]:
                    wanted[op].append(name)
    return [Variant(op, "mpi", LIBRARY_FORM, name, table[COLLECTIVES[op]][name])
            for op in operations for name in wanted[op]]


# ------------------------------------------------------------------------------ sizes

def parse_sizes(text):
    """A comma list of element counts, or MIN:MAX:FACTOR for a geometric series."""
    if ":" in text:
        parts = text.split(":")
        if len(parts) != 3:
            raise ValueError("give MIN:MAX:FACTOR, e.g. 1:1000000:10")
        try:
            low, high, factor = int(parts[0]), int(parts[1]), float(parts[2])
        except ValueError:
            raise ValueError(f"{text!r} is not MIN:MAX:FACTOR with whole MIN and MAX")
        if low < 1 or high < low:
            raise ValueError(f"{text!r}: need 1 <= MIN <= MAX")
        if not factor > 1:
            raise ValueError(f"{text!r}: FACTOR must be greater than 1")
        sizes, k = [], 0
        while True:
            value = round(low * factor ** k)
            if value > high:
                break
            if not sizes or value != sizes[-1]:
                sizes.append(value)
            k += 1
        return sizes
    sizes = []
    for word in text.split(","):
        if not word.strip().isdigit():
            raise ValueError(f"{word!r} is not a whole number of elements")
        sizes.append(int(word))
    return sorted(set(sizes))


def size_groups(sizes):
    """Splits sorted sizes into arithmetic runs, each measurable in one launch with -t."""
    groups, i = [], 0
    while i < len(sizes):
        j = i + 1
        if j < len(sizes):
            step = sizes[j] - sizes[i]
            while j + 1 < len(sizes) and sizes[j + 1] - sizes[j] == step:
                j += 1
            groups.append(tuple(sizes[i:j + 1]))
            i = j + 1
        else:
            groups.append((sizes[i],))
            i = j
    return groups


def iterations_for(group, setting):
    if setting != "auto":
        return int(setting)
    largest = max(group)
    return 50 if largest <= 1000 else 20 if largest <= 100000 else 10


# ---------------------------------------------------------------------------- running

class Progress:
    """One line on standard error: what runs, how many of how many, time left."""
    active = False
    name = "sweep"

    def __init__(self, total):
        self.total = total
        self.start = time.monotonic()
        self.last_print = 0.0
        self.tty = sys.stderr.isatty()

    def show(self, done, text, left):
        now = time.monotonic()
        if not self.tty and now - self.last_print < 5 and 0 < done < self.total - 1:
            return
        self.last_print = now
        line = (f"{self.name}: [{done + 1}/{self.total}] {text}; "
                f"{clock(now - self.start)} elapsed, about {clock(left)} left")
        if self.tty:
            sys.stderr.write("\r\x1b[K" + line[:max(20, shutil.get_terminal_size().columns - 1)])
            Progress.active = True
        else:
            sys.stderr.write(line + "\n")
        sys.stderr.flush()

    @staticmethod
    def clear():
        if Progress.active:
            sys.stderr.write("\r\x1b[K")
            sys.stderr.flush()
            Progress.active = False


def clock(seconds):
    seconds = int(round(seconds))
    return f"{seconds // 3600}:{seconds // 60 % 60:02d}:{seconds % 60:02d}" if seconds >= 3600 \
        else f"{seconds // 60}:{seconds % 60:02d}"


class Launcher:
    def __init__(self, args):
        self.mpirun = shlex.split(args.mpirun)
        if args.cluster:
            self.mpirun = [args.cluster_script, "run", "--name", args.cluster]
        self.gather = args.gather
        self.timeout = args.timeout
        self.verify = args.verify
        self.wrap = ["timeout", "-k", "5", str(args.timeout)] if shutil.which("timeout") else []
        self.pin = [PIN_SCRIPT, args.pin] if args.pin else []
        self.environment = dict(os.environ)
        for key, value in MPI_ENVIRONMENT.items():
            self.environment.setdefault(key, value)

    def run(self, variant, processes, group, iterations):
        """{elements: ms} for the sizes of group, from one launch."""
        words = ["-p", f"-e{group[0]}", f"-i{iterations}"]
        if len(group) > 1:
            words.append(f"-t{group[1] - group[0]}x{len(group)}")
        if self.verify:
            words.append("-v")
        command = (self.wrap + self.mpirun + ["-np", str(processes)] + self.pin + [self.gather]
                   + words + variant.command_words())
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


# ---------------------------------------------------------------------------- cluster

def cluster_link(args):
    """The link profile of the test cluster the sweep runs across, from cluster.sh status."""
    command = [args.cluster_script, "status", "--name", args.cluster]
    try:
        done = subprocess.run(command, capture_output=True, text=True, timeout=60,
                              stdin=subprocess.DEVNULL)
    except (OSError, subprocess.TimeoutExpired) as error:
        raise SweepError(f"cannot ask for the state of cluster {args.cluster!r}: {error}")
    if done.returncode != 0:
        reason = first_meaningful_line(done.stderr) or f"exit status {done.returncode}"
        raise SweepError(reason.removeprefix("cluster.sh: "))
    status = dict(line.split("=", 1) for line in done.stdout.splitlines() if "=" in line)
    try:
        return {"hosts": int(status["hosts"]), "delay_ms": status["delay_ms"],
                "jitter_ms": status["jitter_ms"], "bandwidth_mbit": status["bandwidth_mbit"],
                "loss_pct": status["loss_pct"], "rtt_ms": status["rtt_ms"]}
    except (KeyError, ValueError) as error:
        raise SweepError(f"cluster {args.cluster!r}: status without {error}")


def link_for(link, processes):
    """A row's link fields: the profile and how many ranks each host runs."""
    if not link:
        return None
    hosts = int(link["hosts"])
    low, high = processes // hosts, -(-processes // hosts)
    return dict(link, ranks_per_host=str(low) if low == high else f"{low}-{high}")


def link_text(link):
    """The profile in words, for the tables' headings."""
    bandwidth = "unlimited" if float(link["bandwidth_mbit"]) == 0 else f"{link['bandwidth_mbit']} Mbit/s"
    jitter = f" + up to {link['jitter_ms']} ms" if float(link["jitter_ms"]) else ""
    ranks = link["ranks_per_host"]
    return (f"{link['hosts']} hosts, {ranks} rank{'' if ranks == '1' else 's'} per host, delay "
            f"{link['delay_ms']} ms{jitter} per host link, bandwidth {bandwidth}, loss "
            f"{link['loss_pct']} %, measured round trip {link['rtt_ms']} ms")


def first_meaningful_line(text):
    for line in text.splitlines():
        line = line.strip().strip("*").strip()
        if line and not line.startswith("---"):
            return line
    return ""


# ------------------------------------------------------------------------------- rows

@dataclass
class Row:
    operation: str
    type: str
    form: str
    processes: int
    elements: int
    median_ms: float
    min_ms: float
    max_ms: float
    runs: int
    ratio: float = math.nan
    link: dict = None     # LINK_FIELDS of a sweep across a test cluster

    @property
    def label(self):
        return ("b_" if self.form == "blocking" else "") + self.type

    @property
    def is_library(self):
        return self.type.startswith("mpi")

    @property
    def is_baseline(self):
        return self.type == "mpi"

    def csv(self):
        return {"operation": self.operation, "type": self.type, "form": self.form,
                "processes": self.processes, "elements": self.elements,
                "bytes": self.elements * 8, "median_ms": f"{self.median_ms:.6f}",
                "min_ms": f"{self.min_ms:.6f}", "max_ms": f"{self.max_ms:.6f}",
                "ratio_to_library": "" if math.isnan(self.ratio) else f"{self.ratio:.4f}",
                "runs": self.runs, **(self.link or {})}


def make_rows(variants, operation, processes, sizes, runs):
    rows = []
    for n in sizes:
        cell = []
        for v in variants:
            times = runs.get((v, processes, n))
            if times:
                # Rounded as the CSV holds them, so tables from a CSV read the same.
                cell.append(Row(operation, v.type_word, v.form, processes, n,
                                round(statistics.median(times), 6), round(min(times), 6),
                                round(max(times), 6), len(times)))
        base = next((r for r in cell if r.is_baseline), None)
        for r in cell:
            if base and base.median_ms > 0:
                r.ratio = round(r.median_ms / base.median_ms, 4)
        rows.extend(cell)
    return rows


def read_rows(path):
    rows = []
    try:
        with open(path, newline="") as f:
            for record in csv.DictReader(f):
                rows.append(Row(record["operation"], record["type"], record["form"],
                                int(record["processes"]), int(record["elements"]),
                                float(record["median_ms"]), float(record["min_ms"]),
                                float(record["max_ms"]), int(record.get("runs") or 1),
                                float(record["ratio_to_library"] or "nan"),
                                {k: record[k] for k in LINK_FIELDS} if record.get("hosts")
                                else None))
    except (OSError, KeyError, ValueError) as error:
        raise SweepError(f"cannot read {path} as a sweep CSV: {error}")
    return rows


# ------------------------------------------------------------------------------ sweep

def build_plan(args, library_variants):
    """The launches in order, the variants per (operation, processes), and notes."""
    registry = args.registry
    skipped = {}     # reason -> {(label, operation): process counts}
    duplicates = {}  # twin's TYPE word -> {(label, operation)}
    per_cell = {}
    for op in args.operations:
        candidates = []
        for type_word in args.types:
            for v in registry.forms(type_word, op):
                if v.form != LIBRARY_FORM and v.form not in args.forms:
                    continue
                twin = registry.same_routine_as(v)
                if twin is not None and twin.type in args.types and twin.form in args.forms:
                    duplicates.setdefault(twin.type, set()).add((v.label, op))
                    continue
                candidates.append(v)
        candidates += [v for v in library_variants if v.operation == op]
        for p in args.np:
            admitted = []
            for v in candidates:
                reason = v.admits(p, registry)
                if reason:
                    skipped.setdefault(reason, {}).setdefault((v.label, op), set()).add(p)
                else:
                    admitted.append(v)
            per_cell[(op, p)] = admitted
    groups = size_groups(args.sizes)
    plan = []
    for rnd in range(args.repeats):
        for p in args.np:
            for op in args.operations:
                variants = per_cell[(op, p)]
                for group in groups:
                    shift = rnd % len(variants) if variants else 0
                    for v in variants[shift:] + variants[:shift]:
                        plan.append((rnd, p, op, group, v))

    def names(pairs):
        # A routine skipped in some operations only names them.
        ops = {}
        for label, op in pairs:
            ops.setdefault(label, []).append(op)
        return ", ".join(label if len(o) == len(args.operations) else f"{label} ({', '.join(o)})"
                         for label, o in sorted(ops.items()))

    notes = []
    for reason, entries in sorted(skipped.items()):
        by_counts = {}
        for pair, counts in entries.items():
            by_counts.setdefault(tuple(sorted(counts)), []).append(pair)
        for counts, pairs in sorted(by_counts.items()):
            notes.append(f"skipping {names(pairs)} on {', '.join(map(str, counts))} processes: "
                         f"{reason}")
    for twin, pairs in sorted(duplicates.items()):
        notes.append(f"skipping {names(pairs)}: the same routine as its {twin} counterpart")
    return plan, per_cell, groups, notes


def sweep(args, library_variants):
    plan, per_cell, groups, notes = build_plan(args, library_variants)
    for note in notes:
        say(note)
    if not plan:
        raise SweepError("nothing to run: every combination was skipped")
    launcher = Launcher(args)
    remaining = {}
    for _, p, op, group, _ in plan:
        remaining[(op, p, group)] = remaining.get((op, p, group), 0) + 1
    runs = {}           # (variant, processes, elements) -> [ms per launch]
    durations = {}      # (processes, group, variant) -> seconds of its last launch
    rows, written = [], set()
    progress = Progress(len(plan))
    out = open(args.csv, "w", newline="")
    link = getattr(args, "link", None)
    writer = csv.DictWriter(out, fieldnames=CSV_FIELDS + (LINK_FIELDS if link else ()))
    writer.writeheader()
    out.flush()

    def flush_cell(op, p, group):
        cell_rows = make_rows(per_cell[(op, p)], op, p, group, runs)
        for r in cell_rows:
            r.link = link_for(link, p)
            writer.writerow(r.csv())
        out.flush()
        rows.extend(cell_rows)
        written.add((op, p, group))

    def time_left(index):
        known = list(durations.values())
        fallback = statistics.mean(known) if known else 1.0
        total = 0.0
        for _, p, _, group, v in plan[index:]:
            total += durations.get((p, group, v), fallback)
        return total

    try:
        for index, (rnd, p, op, group, v) in enumerate(plan):
            key = (op, p, group)
            sizes = f"{group[0]}" if len(group) == 1 else f"{group[0]}..{group[-1]}"
            progress.show(index, f"round {rnd + 1}/{args.repeats}, {p} processes, "
                                 f"{op} {v.label}, {sizes} elements", time_left(index))
            started = time.monotonic()
            times = launcher.run(v, p, group, iterations_for(group, args.iterations))
            for n, ms in times.items():
                runs.setdefault((v, p, n), []).append(ms)
            durations[(p, group, v)] = time.monotonic() - started
            remaining[key] -= 1
            if remaining[key] == 0:
                flush_cell(op, p, group)
    except BaseException:
        # Keep what was measured: rows of the cells not yet complete, from fewer rounds.
        for op in args.operations:
            for p in args.np:
                for group in groups:
                    if (op, p, group) not in written:
                        flush_cell(op, p, group)
        out.close()
        raise
    out.close()
    Progress.clear()
    return rows


# ---------------------------------------------------------------------------- reports

def cells(rows):
    grouped = {}
    for r in rows:
        grouped.setdefault((OPERATIONS.index(r.operation), r.processes, r.elements), []).append(r)
    for key in sorted(grouped):
        yield key, sorted(grouped[key], key=lambda r: r.median_ms)


def ratio_text(ratio):
    return "" if math.isnan(ratio) else f"{ratio:.2f}"


def print_tables(rows, stream=sys.stdout):
    for text in dict.fromkeys(link_text(r.link) for r in rows if r.link):
        print(f"\nacross a test cluster: {text}", file=stream)
    for (op_index, p, n), cell in cells(rows):
        op = OPERATIONS[op_index]
        print(f"\n{TITLES[op]} on {p} processes, {n} elements ({n * 8} bytes per process)",
              file=stream)
        print(f"{'':>3}  {'routine':<26}{'median ms':>12}{'min ms':>12}{'max ms':>12}"
              f"{'runs':>6}{'x library':>11}", file=stream)
        for rank, r in enumerate(cell, 1):
            mark = "*" if r.is_baseline else " "
            print(f"{rank:>3}{mark} {r.label:<26}{r.median_ms:>12.6f}{r.min_ms:>12.6f}"
                  f"{r.max_ms:>12.6f}{r.runs:>6}{ratio_text(r.ratio):>11}", file=stream)


def size_text(n):
    if n >= 1000 and 10 ** round(math.log10(n)) == n:
        return f"10^{round(math.log10(n))}"
    return str(n)


def best_hand_written(cell):
    return next((r for r in cell if not r.is_library), None)


def splice_generated(path, blocks, tool, template=None):
    """Writes each body of blocks between the report's "<!-- begin generated NAME -->" and
    "<!-- end generated NAME -->" lines, leaving the hand-written text around them; a report
    that does not exist yet starts from template (or is an error without one)."""
    try:
        with open(path) as f:
            text = f.read()
    except FileNotFoundError:
        if template is None:
            raise SweepError(f"{tool}: {path} is missing")
        text = template
    for name, body in blocks.items():
        pattern = re.compile(r"(<!-- begin generated %s -->\n).*?(<!-- end generated %s -->)"
                             % (re.escape(name), re.escape(name)), re.S)
        if not pattern.search(text):
            raise SweepError(f"{tool}: {path} has no generated {name} block")
        text = pattern.sub(lambda m: m.group(1) + body + m.group(2), text)
    with open(path, "w") as f:
        f.write(text)


def markdown(rows, plot_dir, path, targets_processes, plot_link=None):
    """The tables of a sweep as Markdown, with the plots when there are any."""
    lines = []
    by_op = {}
    for (op_index, p, n), cell in cells(rows):
        by_op.setdefault(op_index, {}).setdefault(p, {})[n] = cell
    rel = None
    if plot_dir:
        rel = plot_link or os.path.relpath(plot_dir, os.path.dirname(os.path.abspath(path)))

    for text in dict.fromkeys(link_text(r.link) for r in rows if r.link):
        lines.append(f"Across a test cluster: {text}.")
        lines.append("")
    lines.append("### Fastest hand-written routine against the library")
    lines.append("")
    lines.append("Ratio of medians, fastest hand-written routine (any form) over the library's "
                 "default `mpi` collective; below 1 the hand-written routine is faster. The "
                 "best library algorithm forced through `coll tuned` is shown beside it.")
    lines.append("")
    for op_index in sorted(by_op):
        op = OPERATIONS[op_index]
        sizes = sorted({n for p in by_op[op_index] for n in by_op[op_index][p]})
        lines.append(f"**{TITLES[op]}**")
        lines.append("")
        lines.append("| processes | " + " | ".join(size_text(n) for n in sizes) + " |")
        lines.append("|---|" + "---|" * len(sizes))
        for p in sorted(by_op[op_index]):
            cells_text = []
            for n in sizes:
                cell = by_op[op_index][p].get(n)
                best = best_hand_written(cell) if cell else None
                forced = next((r for r in cell if r.is_library and not r.is_baseline), None) \
                    if cell else None
                text = f"{best.label} {ratio_text(best.ratio)}" if best else ""
                if forced:
                    text += f" ({forced.type} {ratio_text(forced.ratio)})"
                cells_text.append(text)
            lines.append(f"| {p} | " + " | ".join(cells_text) + " |")
        lines.append("")

    if targets_processes in {p for op in by_op.values() for p in op}:
        p = targets_processes
        lines.append(f"### Targets on {p} processes")
        lines.append("")
        lines.append("| operation | elements | fastest hand-written | median ms | library ms "
                     "| ratio | target | met |")
        lines.append("|---|---|---|---|---|---|---|---|")
        for op_index in sorted(by_op):
            for n, target in ((1000, 1.2), (100000, 1.2), (1000000, 1.0)):
                cell = by_op[op_index].get(p, {}).get(n)
                if not cell:
                    continue
                best = best_hand_written(cell)
                base = next((r for r in cell if r.is_baseline), None)
                if not best or not base:
                    continue
                met = "yes" if best.ratio <= target else "no"
                lines.append(f"| {TITLES[OPERATIONS[op_index]]} | {size_text(n)} | {best.label} "
                             f"| {best.median_ms:.4f} | {base.median_ms:.4f} "
                             f"| {ratio_text(best.ratio)} | {target:.1f} | {met} |")
        lines.append("")

    # Where a report may split the summary above from the per-operation tables below.
    lines.append("<!-- details -->")
    lines.append("")
    for op_index in sorted(by_op):
        op = OPERATIONS[op_index]
        lines.append(f"### {TITLES[op].capitalize()}")
        lines.append("")
        for p in sorted(by_op[op_index]):
            per_size = by_op[op_index][p]
            sizes = sorted(per_size)
            lines.append(f"#### {TITLES[op].capitalize()} on {p} processes")
            lines.append("")
            if rel is not None:
                for kind, what in (("time", "time against size"), ("ratio", "ratio to the library")):
                    name = plot_name(op, p, kind)
                    if os.path.exists(os.path.join(plot_dir, name)):
                        lines.append(f"![{TITLES[op]}, {p} processes: {what}]({rel}/{name})")
                lines.append("")
            largest = per_size[sizes[-1]]
            order = [r.label for r in largest]
            labels = order + sorted({r.label for n in sizes for r in per_size[n]} - set(order))
            lines.append("Median time over the library's (`mpi`, whose row gives its median in "
                         "ms); rows ranked at the largest size, the fastest of each column in bold.")
            lines.append("")
            lines.append("| routine | " + " | ".join(size_text(n) for n in sizes) + " |")
            lines.append("|---|" + "---:|" * len(sizes))
            for label in labels:
                texts = []
                for n in sizes:
                    r = next((x for x in per_size[n] if x.label == label), None)
                    if r is None:
                        texts.append("")
                        continue
                    text = f"{r.median_ms:.4f} ms" if r.is_baseline else ratio_text(r.ratio)
                    if r is per_size[n][0]:
                        text = f"**{text}**"
                    texts.append(text)
                name = f"**{label}**" if label == "mpi" else label
                lines.append(f"| {name} | " + " | ".join(texts) + " |")
            lines.append("")
            lines.append("<details><summary>Ranked tables: median, spread over the rounds, "
                         "ratio</summary>")
            lines.append("")
            for n in sizes:
                lines.append(f"{size_text(n)} elements ({n * 8} bytes per process):")
                lines.append("")
                lines.append("| # | routine | median ms | min ms | max ms | x library |")
                lines.append("|---|---|---:|---:|---:|---:|")
                for rank, r in enumerate(per_size[n], 1):
                    name = f"**{r.label}**" if r.is_baseline else r.label
                    lines.append(f"| {rank} | {name} | {r.median_ms:.4f} | {r.min_ms:.4f} "
                                 f"| {r.max_ms:.4f} | {ratio_text(r.ratio)} |")
                lines.append("")
            lines.append("</details>")
            lines.append("")
    with open(path, "w") as f:
        f.write("\n".join(lines))


# ------------------------------------------------------------------------------ plots

COLOURS = {"ring": "#d62728", "fan": "#ff7f0e", "bidir": "#2ca02c", "rec": "#1f77b4",
           "buck": "#9467bd", "pipe": "#8c564b", "pipe2": "#17becf"}
LIBRARY_GREYS = ("#555555", "#888888", "#aaaaaa", "#333333", "#777777", "#999999")


def plot_name(op, processes, kind):
    return f"{op}-p{processes}-{kind}.png"


def ensure_gnuplot():
    """Finds gnuplot, installing Debian's gnuplot-nox when running as root."""
    if shutil.which("gnuplot"):
        return
    if os.geteuid() == 0 and shutil.which("apt-get"):
        say("installing gnuplot-nox for the plots")
        quiet = {"stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL}
        environment = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
        command = ["apt-get", "install", "-y", "-qq", "--no-install-recommends", "gnuplot-nox"]
        if subprocess.run(command, env=environment, **quiet).returncode != 0:
            subprocess.run(["apt-get", "update", "-qq"], env=environment, **quiet)
            subprocess.run(command, env=environment, **quiet)
    if not shutil.which("gnuplot"):
        raise SweepError("gnuplot not found: install it for --plots "
                         "(Debian: apt-get install gnuplot-nox)")


def line_style(label, greys):
    blocking = label.startswith("b_")
    base = label[2:] if blocking else label
    if base == "mpi":
        return 'lc rgb "#000000" lw 4 dt 1 pt 7 ps 0.8'
    if base.startswith("mpi["):
        grey = greys.setdefault(base, LIBRARY_GREYS[len(greys) % len(LIBRARY_GREYS)])
        return f'lc rgb "{grey}" lw 2 dt {3 + len(greys) % 3} pt {4 + len(greys) % 6} ps 0.8'
    colour = COLOURS.get(base, "#444444")
    return f'lc rgb "{colour}" lw 2 dt {2 if blocking else 1} pt {6 if blocking else 7} ps 0.7'


def plot(rows, plot_dir, measure="median"):
    os.makedirs(plot_dir, exist_ok=True)
    series = {}
    for r in rows:
        series.setdefault((r.operation, r.processes), {}).setdefault(r.label, []).append(r)
    written = []
    for (op, p), by_label in sorted(series.items()):
        labels = sorted(by_label, key=lambda l: (l.startswith("mpi"), l.removeprefix("b_"), l))
        for kind in ("time", "ratio"):
            script = ["set terminal pngcairo enhanced size 1100,700 font ',10'",
                      f"set output '{os.path.join(plot_dir, plot_name(op, p, kind))}'",
                      "set logscale x", "set logscale y", "set grid",
                      "set key outside right top", "set format x '10^{%L}'",
                      "set xlabel 'elements per process (doubles)'"]
            if kind == "time":
                script += [f"set title '{TITLES[op]} on {p} processes: {measure} time'",
                           f"set ylabel '{measure} time (ms)'"]
            else:
                script += [f"set title '{TITLES[op]} on {p} processes: time over the library''s'",
                           "set ylabel 'median time / library median'",
                           "set arrow from graph 0, first 1 to graph 1, first 1 nohead "
                           "lc rgb '#000000' lw 3"]
            blocks, plots, greys = [], [], {}
            for i, label in enumerate(labels):
                points = sorted(by_label[label], key=lambda r: r.elements)
                values = [(r.elements, r.median_ms if kind == "time" else r.ratio)
                          for r in points]
                values = [(n, v) for n, v in values if n > 0 and v > 0 and not math.isnan(v)]
                if not values or (kind == "ratio" and label == "mpi"):
                    continue
                blocks.append(f"$d{i} << EOD\n" + "\n".join(f"{n} {v:.9g}" for n, v in values)
                              + "\nEOD")
                plots.append(f"$d{i} using 1:2 with linespoints {line_style(label, greys)} "
                             f"title '{label}' noenhanced")
            if not plots:
                continue
            text = "\n".join(blocks + script + ["plot " + ", \\\n  ".join(plots)]) + "\n"
            done = subprocess.run(["gnuplot"], input=text, capture_output=True, text=True)
            if done.returncode != 0:
                raise SweepError(f"gnuplot failed: {first_meaningful_line(done.stderr)}")
            written.append(plot_name(op, p, kind))
    return written


# ---------------------------------------------------------------------------- command

class Parser(argparse.ArgumentParser):
    def error(self, message):
        raise SweepError(message)


def word_list(allowed, what):
    """A comma list of words; allowed None leaves checking them to check_words."""
    def parse(text):
        words = [w for w in text.split(",") if w]
        bad = [w for w in words if allowed is not None and w not in allowed]
        if bad:
            raise argparse.ArgumentTypeError(
                f"unknown {what} {bad[0]!r} (choose from {', '.join(allowed)})")
        if not words:
            raise argparse.ArgumentTypeError(f"no {what} in {text!r}")
        return list(dict.fromkeys(words))
    return parse


def process_counts(text):
    counts = []
    for word in text.split(","):
        if not word.isdigit() or int(word) < 1:
            raise argparse.ArgumentTypeError(f"{word!r} is not a process count of at least 1")
        counts.append(int(word))
    return sorted(set(counts))


def sizes_argument(text):
    try:
        sizes = parse_sizes(text)
    except ValueError as error:
        raise argparse.ArgumentTypeError(str(error))
    if not sizes:
        raise argparse.ArgumentTypeError(f"{text!r} gives no sizes")
    if sizes[-1] > 2 ** 31 - 1:
        raise argparse.ArgumentTypeError(f"{sizes[-1]} elements is more than gather takes")
    return sizes


def positive(text):
    if not text.isdigit() or int(text) < 1:
        raise argparse.ArgumentTypeError(f"{text!r} is not a whole number of at least 1")
    return int(text)


def iterations_argument(text):
    if text == "auto":
        return text
    return str(positive(text))


def default_gather():
    if os.environ.get("GATHER_EXE"):
        return os.environ["GATHER_EXE"]
    return os.path.join(ROOT, "build", "gather")


def parse_arguments(argv):
    parser = Parser(
        prog="sweep.py",
        description="Times the gather harness's algorithms against the MPI library over "
                    "sizes and process counts; writes a CSV, ranked tables and plots.")
    parser.add_argument("--operations", type=word_list(OPERATIONS, "operation"),
                        default=list(OPERATIONS), help="OPERATION words (default: all three)")
    parser.add_argument("--types", type=word_list(None, "TYPE word"),
                        help="TYPE words (default: all, mpi included)")
    parser.add_argument("--forms", type=word_list(FORMS, "form"), default=list(FORMS),
                        help="non-blocking, blocking or both (default)")
    parser.add_argument("--np", type=process_counts, default=[2, 4, 8],
                        help="process counts (default 2,4,8)")
    parser.add_argument("--sizes", type=sizes_argument, default=parse_sizes("1:1000000:10"),
                        help="elements per process: a list, or MIN:MAX:FACTOR "
                             "(default 1:1000000:10)")
    parser.add_argument("--iterations", type=iterations_argument, default="auto",
                        help="timed calls per launch, or auto: 50 up to 10^3 elements, 20 up to "
                             "10^5, 10 above (default auto)")
    parser.add_argument("--repeats", type=positive, default=3,
                        help="rounds, launches per routine and size (default 3)")
    parser.add_argument("--mpi-algorithms", default="none", metavar="SPEC",
                        help="library algorithms to add as baselines (Open MPI): none, matched "
                             "(those that correspond to hand-written ones), all, or a list of "
                             "names, each optionally OPERATION:NAME (default none)")
    parser.add_argument("--csv", default="sweep.csv", help="CSV to write (default sweep.csv)")
    parser.add_argument("--plots", metavar="DIR", help="draw PNG plots into DIR (gnuplot)")
    parser.add_argument("--markdown", metavar="FILE", help="write the tables as Markdown")
    parser.add_argument("--plot-link", metavar="PATH",
                        help="where the Markdown links the plots (default: the plot directory "
                             "relative to the Markdown file)")
    parser.add_argument("--from-csv", metavar="FILE",
                        help="measure nothing: tables, plots and Markdown from an earlier CSV")
    parser.add_argument("--gather", default=default_gather(),
                        help="the gather program (default $GATHER_EXE, else build/gather), "
                             "with its registry.json beside it")
    parser.add_argument("--mpirun", default=os.environ.get("MPIEXEC", "mpirun"),
                        help="MPI launcher command (default $MPIEXEC, else mpirun)")
    parser.add_argument("--ompi-info", default="ompi_info", help=argparse.SUPPRESS)
    parser.add_argument("--cluster", metavar="NAME",
                        help="launch across the test cluster NAME (scripts/cluster.sh run) and "
                             "record its link profile in the CSV and the tables")
    parser.add_argument("--cluster-script", default=CLUSTER_SCRIPT, help=argparse.SUPPRESS)
    parser.add_argument("--pin", metavar="LIST", type=core_list,
                        help="run process k on the k-th core of LIST (as taskset -c takes it: "
                             "4-11), through scripts/pin-rank.sh; not across a cluster")
    parser.add_argument("--timeout", type=positive, default=600,
                        help="seconds one launch may take (default 600)")
    parser.add_argument("--verify", action="store_true",
                        help="verify each routine (-v) at the first size of every launch")
    parser.add_argument("--quiet", action="store_true", help="print no ranked tables")
    return parser.parse_args(argv)


def core_list(text):
    """A list of cores as taskset -c takes it (4-11, 4,6,8-9)."""
    if not re.fullmatch(r"\d{1,4}(-\d{1,4})?(,\d{1,4}(-\d{1,4})?)*", text):
        raise argparse.ArgumentTypeError(f"{text!r} is not a list of cores (such as 4-11)")
    return text


def check_words(words, allowed, option, what):
    """Words of an option checked once the program's registry is known."""
    bad = [w for w in words if w not in allowed]
    if bad:
        raise SweepError(f"argument {option}: unknown {what} {bad[0]!r} "
                         f"(choose from {', '.join(allowed)})")
    return words


def check_programs(args):
    if args.pin and args.cluster:
        raise SweepError("--pin places processes on this machine's cores: not with --cluster")
    launcher = [args.cluster_script] if args.cluster else shlex.split(args.mpirun)
    if not launcher or not shutil.which(launcher[0]):
        raise SweepError(f"MPI launcher {args.mpirun!r} not found: install an MPI library "
                         "(Debian: apt-get install openmpi-bin libopenmpi-dev) or name it "
                         "with --mpirun")
    if not (os.path.isfile(args.gather) and os.access(args.gather, os.X_OK)):
        raise SweepError(f"gather program {args.gather!r} not found: build it (cmake -S . -B "
                         "build && cmake --build build) or name it with --gather")


def main(argv=None):
    try:
        args = parse_arguments(sys.argv[1:] if argv is None else argv)
        if args.plots:
            ensure_gnuplot()
        if args.from_csv:
            rows = read_rows(args.from_csv)
        else:
            check_programs(args)
            args.registry = Registry.beside(args.gather)
            args.types = check_words(args.types or args.registry.types, args.registry.types,
                                     "--types", "TYPE word")
            args.link = cluster_link(args) if args.cluster else None
            library_variants = select_library_variants(args.mpi_algorithms, args.operations,
                                                       args.ompi_info)
            rows = sweep(args, library_variants)
        if not args.quiet:
            print_tables(rows)
        if args.plots:
            plot(rows, args.plots)
        if args.markdown:
            markdown(rows, args.plots, args.markdown, 4, args.plot_link)
    except SweepError as error:
        say(str(error))
        return 1
    except KeyboardInterrupt:
        say("interrupted; the rows measured so far are in the CSV")
        return 130
    except OSError as error:
        say(str(error))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
