#!/usr/bin/env python3
"""Stands in for the MPI launcher and the gather program in the sweep tests.

Called as: fake_mpirun.py [LAUNCHER WORDS] -np N [env NAME=VALUE ...] GATHER [options]
TYPE OPERATION, or with -n N as srun and MPICH's mpiexec take the count (under any name: a link named srun is a
fake srun). A wrapper the sweep puts before the program (sh -c SCRIPT NAME: only rank 0's
standard output) is noted, not run. Appends one JSON line per call to $FAKE_LOG (the name
it was called by, the words before the count, the count's flag, processes, the gather
words, the coll tuned and btl settings) and prints "-p" timing lines for the sizes that
-e and -t ask for. The time is a fixed cost per TYPE word times the size, times 3, 1, 2,
3, 1, ... for repeated identical calls, so a sweep's median, minimum and maximum are known
in advance.
  FAKE_FAIL_ON_CALL=K   the K-th call fails with exit status 3
  FAKE_HANG_ON_CALL=K   the K-th call prints its timing lines, then goes on running
                        for 60 s, as a job hung in MPI_Finalize ("all": every call)
  FAKE_NOISE=SIGMA      instead of 3, 1, 2, ...: a lognormal factor of median 1 and log
                        standard deviation SIGMA, drawn for (FAKE_SEED, the call's words,
                        how many identical calls came before), so that a launch's figure
                        does not depend on the order of the launches
  FAKE_BLOCKING=F       blocking forms (-b) cost F times the non-blocking ones (default 1)
  FAKE_COST=T:C,...     the cost of TYPE word T is C (over COST below); T mpi.ID is the
                        library's coll tuned algorithm ID where it is forced or a rules file
                        selects it (without a cost of its own: twice mpi's, as is any run
                        with coll tuned settings but for a rules file's algorithm 0)
  FAKE_RULES_COST=ID:C  algorithm ID costs C where the rules file selects it (not forced)
  FAKE_IGNORE_RULES=1   the rules file is dropped, as the library drops a file it cannot read
  FAKE_DEFAULT_ALGORITHM=ID  what the library's own decision runs (default 1), for the probe
  FAKE_SLEEP=S          every call takes S seconds more
Started without a count, as the program of a launcher that starts its ranks itself
(fake_pty_mpirun.py), it is one rank of the job: rank 0 ($OMPI_COMM_WORLD_RANK) logs and
prints as above for $OMPI_COMM_WORLD_SIZE processes; the others print pipe2's progress
line, many times.
A rules file (OMPI_MCA_coll_tuned_dynamic_rules_filename, with dynamic rules on) is read as
Open MPI reads it (tests/tuning/readers.py); one it would drop is ignored. With
GATHER_COLLPROBE_DIR set, every rank's collprobe.RANK records the algorithm each size ran,
named as fake_ompi_info.sh names them, as the collective probe writes them.
figure() is the timing model, for tests that launch in-process.
"""
import json
import math
import os
import random
import re
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.realpath(__file__))
# Run as a launcher, this file is a script: the test groups are importable from the folder
# above it, as when it is imported as bench.fake_mpirun.
sys.path.insert(0, os.path.dirname(HERE))
from tuning import readers  # noqa: E402

COST = {"mpi": 1.0, "ring": 0.5, "fan": 2.0, "bidir": 0.75, "rec": 0.25, "buck": 1.5,
        "pipe": 4.0, "pipe2": 3.0}
SPREAD = (3.0, 1.0, 2.0)
COUNT_FLAGS = ("-np", "-n")
# The progress lines another rank prints in one launch.
PROGRESS_LINES = 200
COLLECTIVES = {"gather": "allgather", "reduce": "allreduce", "redscat": "reduce_scatter"}


def true_median(cost, n):
    """The median of the figures of a routine of this cost at n elements."""
    return cost * (n + 1) / 1000


def figure(cost, n, before, noise=None, seed=0, key=""):
    """The ms a launch reports at n elements: true_median times 3, 1, 2, ... for the
    launch with `before` identical launches before it, or, with noise, times exp(noise Z),
    Z standard normal drawn for (seed, key, before)."""
    if noise is None:
        factor = SPREAD[before % len(SPREAD)]
    else:
        factor = math.exp(noise * random.Random(f"{seed}:{key}:{before}").gauss(0.0, 1.0))
    return true_median(cost, n) * factor


def split_settings(rest):
    """({NAME: VALUE} of env words before the program, the program and its words)."""
    settings = {}
    if rest and rest[0] == "env":
        rest = rest[1:]
        while "=" in rest[0]:
            name, _, value = rest.pop(0).partition("=")
            settings[name] = value
    return settings, rest


def split_call(args):
    """(launcher words, count flag, processes, rank 0's stdout only, the program's words)."""
    at = next(i for i, word in enumerate(args) if word in COUNT_FLAGS)
    rest = args[at + 2:]
    wrapped = rest[:2] == ["sh", "-c"]
    if wrapped:
        rest = rest[4:]
    return args[:at], args[at], int(args[at + 1]), wrapped, rest


def rules_choice(environment, operation, processes, n):
    """The algorithm a readable rules file selects for the call (0: the library's own)."""
    path = environment.get("OMPI_MCA_coll_tuned_dynamic_rules_filename")
    if not path or environment.get("FAKE_IGNORE_RULES") == "1":
        return None
    try:
        with open(path) as f:
            rules = readers.open_mpi_rules(f.read())
    except (OSError, readers.Refused):
        return None
    return readers.open_mpi_lookup(rules, operation, processes,
                                   readers.harness_bytes(operation, processes, n))


def algorithm_names(collective):
    """{ID: name} of a collective, from the fake ompi_info's listing."""
    text = subprocess.run([os.path.join(HERE, "fake_ompi_info.sh")], capture_output=True,
                          text=True).stdout
    listing = re.search(r'coll_tuned_%s_algorithm.*?Valid values: ([^\n]*)' % collective,
                        text, re.S).group(1)
    return {int(number): name for number, name in re.findall(r'(\d+):"([^"]+)"', listing)}


def write_probe(directory, operation, processes, algorithms, iterations):
    """collprobe.RANK of every rank: per size, the calls and the algorithm they ran."""
    collective = COLLECTIVES[operation]
    names = algorithm_names(collective)
    lines = [f"entry=mpi collective={collective} procs={processes} "
             f"bytes={readers.harness_bytes(operation, processes, n)} calls={iterations} "
             f"algorithm={names[number]}\n" for n, number in algorithms]
    for rank in range(processes):
        with open(os.path.join(directory, f"collprobe.{rank}"), "w") as f:
            f.writelines(lines)



def job(entry, rest):
    """Logs the call and prints its timing lines; the exit status."""
    settings, rest = split_settings(rest)
    words = rest[1:]
    environment = dict(os.environ, **settings)
    log = environment["FAKE_LOG"]
    calls = []
    if os.path.exists(log):
        with open(log) as f:
            calls = [json.loads(line) for line in f]
    tuned = {k: v for k, v in environment.items() if k.startswith("OMPI_MCA_coll_tuned_")}
    btl = {k: v for k, v in environment.items() if k.startswith("OMPI_MCA_btl_")}
    entry = dict(entry, program=rest[0], words=words, tuned=tuned, btl=btl, env=settings)
    with open(log, "a") as f:
        f.write(json.dumps(entry) + "\n")
    time.sleep(float(environment.get("FAKE_SLEEP", "0")))
    call = str(len(calls) + 1)
    if environment.get("FAKE_FAIL_ON_CALL") == call:
        print("fake failure on purpose", file=sys.stderr)
        return 3
    processes = entry["np"]
    type_word, operation = words[-2], words[-1]
    first, step, count, iterations = 1000, 0, 1, 10
    for word in words[:-2]:
        if word.startswith("-e"):
            first = int(word[2:])
        elif word.startswith("-t"):
            step, count = (int(x) for x in word[2:].split("x"))
        elif word.startswith("-i"):
            iterations = int(word[2:])
    same = sum(1 for c in calls if c["words"] == words and c["np"] == processes
               and c["tuned"] == tuned)
    costs = dict(COST)
    for item in filter(None, environment.get("FAKE_COST", "").split(",")):
        name, _, value = item.rpartition(":")
        costs[name] = float(value)
    file_costs = dict(item.split(":") for item in
                      filter(None, environment.get("FAKE_RULES_COST", "").split(",")))
    dynamic = tuned.get("OMPI_MCA_coll_tuned_use_dynamic_rules") == "1"
    forced = int(tuned.get(f"OMPI_MCA_coll_tuned_{COLLECTIVES[operation]}_algorithm", "0")) \
        if dynamic else 0
    noise = float(environment["FAKE_NOISE"]) if environment.get("FAKE_NOISE") else None
    key = f"{processes} {' '.join(words)} {sorted(tuned.items())}"
    ran = []
    for k in range(count):
        n = first + k * step
        cost = costs[type_word]
        library = type_word == "mpi"
        from_file = rules_choice(environment, operation, processes, n) \
            if library and dynamic else None
        algorithm = (from_file or forced) if library else 0
        if from_file and str(from_file) in file_costs:
            cost = float(file_costs[str(from_file)])
        elif algorithm:
            cost = costs.get(f"mpi.{algorithm}", 2.0 * cost)
        elif tuned and from_file is None:
            cost *= 2.0
        if library:
            ran.append((n, algorithm or int(environment.get("FAKE_DEFAULT_ALGORITHM", "1"))))
        if "-b" in words:
            cost *= float(environment.get("FAKE_BLOCKING", "1"))
        print("Got to point 2")  # lines that are not timing lines are ignored
        ms = figure(cost, n, same, noise, environment.get("FAKE_SEED", "0"), f"{key} {n}")
        print(f"{n} {ms:.6f}", flush=True)
    if environment.get("GATHER_COLLPROBE_DIR") and ran:
        write_probe(environment["GATHER_COLLPROBE_DIR"], operation, processes, ran, iterations)
    if environment.get("FAKE_HANG_ON_CALL") in (call, "all"):
        time.sleep(60)
    return 0



def main():
    args = sys.argv[1:]
    if not any(word in COUNT_FLAGS for word in args):
        # One rank of a job started by another launcher.
        rank = int(os.environ.get("OMPI_COMM_WORLD_RANK", "0"))
        if rank == 0:
            return job({"np": int(os.environ.get("OMPI_COMM_WORLD_SIZE", "1")),
                        "rank0_stdout": None}, [sys.argv[0]] + args)
        for _ in range(PROGRESS_LINES):
            print("Got to point 2", flush=True)
        return 0
    launcher, flag, processes, wrapped, rest = split_call(args)
    return job({"name": os.path.basename(sys.argv[0]), "launcher": launcher, "count_flag": flag,
                "np": processes, "rank0_stdout": wrapped}, rest)


if __name__ == "__main__":
    sys.exit(main())
