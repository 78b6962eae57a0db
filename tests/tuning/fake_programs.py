#!/usr/bin/env python3
"""Stands in for the MPI launcher and, behind it, gather_paired and gather_client (any
other program goes to tests/bench/fake_mpirun.py, which stands in for gather).

Called as: fake_programs.py --config FILE [LAUNCHER WORDS] -np N [sh -c ...] [env NAME=VALUE
...] PROGRAM ARGS. FILE is JSON {NAME: VALUE}: the FAKE_* settings below, taken where the
environment lacks them (the client runs from a clean shell, which has none). Each call
appends one JSON line to FAKE_LOG: program, words, processes (np), the launcher's words,
the env words before the program and the settings of the libraries the program sees
(seen: OMPI_MCA_*, MPIR_CVAR_*, UCX_*, OMPI_ALLOW_*, and FAKE_SEEN_* variables).

Times are fake_mpirun's model (cost x (n + 1) / 1000 ms), costs from FAKE_COST (mpi: the
default; mpi.ID: coll tuned's algorithm ID, forced or chosen by a rules file, without a
cost of its own twice mpi's; mpi.ID:SEG for a segment size), FAKE_RULES_COST ID:C where a
rules file chooses ID (the client's calls). Per launch all candidates share a factor exp(FAKE_LAUNCH_NOISE Z)
(where the processes landed); each figure has its own exp(FAKE_NOISE Z).
  FAKE_SETTING=NAME=VALUE@FACTOR[@OP.N],...  a cost times FACTOR where the program sees
                                   NAME=VALUE (only at that operation and size if given)
  FAKE_PAIRED_SLEEP, FAKE_CLIENT_SLEEP  seconds each launch of the program takes (a slow
                                   machine)
gather_paired refuses to run without Open MPI's dynamic rules (one line, exit 2), as the
real one does. With GATHER_COLLPROBE_DIR the client writes the probe's records.
"""
import json
import math
import os
import random
import sys
import time

HERE = os.path.dirname(os.path.realpath(__file__))
# Run as the programs, this file is a script: the fake launcher it builds on is a module of
# the test groups, importable from the folder above.
sys.path.insert(0, os.path.dirname(HERE))
from bench import fake_mpirun as fake  # noqa: E402

SEEN = ("OMPI_MCA_", "MPIR_CVAR_", "UCX_", "FAKE_SEEN_", "OMPI_ALLOW_")
ALGORITHMS = {"gather": "allgather", "reduce": "allreduce", "redscat": "reduce_scatter"}


def costs_of(environment):
    costs = dict(fake.COST)
    for item in filter(None, environment.get("FAKE_COST", "").split(",")):
        name, _, value = item.rpartition(":")
        costs[name] = float(value)
    return costs


def setting_factor(environment, operation, n, variable="FAKE_SETTING"):
    factor = 1.0
    for item in filter(None, environment.get(variable, "").split(",")):
        parts = item.split("@")
        name, _, value = parts[0].partition("=")
        where = parts[2] if len(parts) > 2 else None
        if environment.get(name) == value and where in (None, f"{operation}.{n}"):
            factor *= float(parts[1])
    return factor


def draw(environment, key, sigma):
    if not sigma:
        return 1.0
    return math.exp(sigma * random.Random(f"{environment.get('FAKE_SEED', '0')}:{key}")
                    .gauss(0.0, 1.0))


def launch_number(environment, entry):
    """How many calls of the same program and words came before (the launch's seed)."""
    log = environment["FAKE_LOG"]
    if not os.path.exists(log):
        return 0
    with open(log) as f:
        return sum(1 for line in f if json.loads(line).get("key") == entry["key"])


def log(environment, entry):
    with open(environment["FAKE_LOG"], "a") as f:
        f.write(json.dumps(entry) + "\n")


def paired(environment, processes, words, call):
    if environment.get("OMPI_MCA_coll_tuned_use_dynamic_rules") != "1":
        print("gather_paired: dynamic rules are off: launch with "
              "OMPI_MCA_coll_tuned_use_dynamic_rules=1", file=sys.stderr)
        return 2
    calls, chosen, rest = 200, None, list(words)
    while rest and rest[0].startswith("--"):
        flag = rest.pop(0)
        if flag == "--calls":
            calls = int(rest.pop(0))
        elif flag == "--seconds":
            float(rest.pop(0))
        elif flag == "--algorithms":
            chosen = rest.pop(0).split(",")
        elif flag == "--list":
            names = fake.algorithm_names(ALGORITHMS[rest[0]])
            for number, name in sorted(names.items()):
                if number:
                    print(f"{number} {name}")
            return 0
    time.sleep(float(environment.get("FAKE_PAIRED_SLEEP", "0")))
    operation, sizes = rest[0], []
    for word in rest[1:]:
        elements, _, listed = word.partition("=")
        sizes.append((int(elements), listed.split(",") if listed else chosen or
                      [str(k) for k in fake.algorithm_names(ALGORITHMS[operation]) if k]))
    costs = costs_of(environment)
    entry = {"program": "gather_paired", "np": processes, "words": words, **call,
             "key": f"paired {processes} {' '.join(words)} "
                    f"{sorted((k, v) for k, v in environment.items() if k.startswith(SEEN) and not k.endswith('backing_directory'))}"}
    before = launch_number(environment, entry)
    placement = draw(environment, f"{entry['key']}:{before}",
                     float(environment.get("FAKE_LAUNCH_NOISE", "0")))
    print("elements,candidate,algorithm,segsize,name,calls,best_us,median_us")
    for n, chosen in sizes:
        factor = setting_factor(environment, operation, n) * placement
        for word in ["0"] + chosen:
            number, _, segment = word.partition(":")
            cost = costs["mpi"] if word == "0" else costs.get(
                f"mpi.{word}", costs.get(f"mpi.{number}", 2.0 * costs["mpi"]))
            noise = draw(environment, f"{entry['key']}:{before}:{n}:{word}",
                         float(environment.get("FAKE_NOISE", "0")))
            us = fake.true_median(cost, n) * factor * noise * 1000
            print(f"{n},{word},{number},{segment or 0},x,{calls},{us:.3f},{us * 1.1:.3f}")
    entry["seen"] = {k: v for k, v in environment.items() if k.startswith(SEEN)}
    log(environment, entry)
    return 0


def client(environment, processes, words, call):
    calls, rest = 200, list(words)
    while rest[:1] in (["--calls"], ["--seconds"]):
        if rest[0] == "--calls":
            calls = int(rest[1])
        rest = rest[2:]
    operation, sizes = rest[0], [int(w) for w in rest[1:]]
    time.sleep(float(environment.get("FAKE_CLIENT_SLEEP", "0")))
    costs = costs_of(environment)
    dynamic = environment.get("OMPI_MCA_coll_tuned_use_dynamic_rules") == "1"
    client_costs = dict(item.split(":") for item in
                        filter(None, environment.get("FAKE_RULES_COST", "").split(",")))
    entry = {"program": "gather_client", "np": processes, "words": words, **call,
             "key": f"client {processes} {' '.join(words)} "
                    f"{sorted((k, v) for k, v in environment.items() if k.startswith(SEEN) and not k.endswith('backing_directory'))}"}
    before = launch_number(environment, entry)
    placement = draw(environment, f"{entry['key']}:{before}",
                     float(environment.get("FAKE_LAUNCH_NOISE", "0")))
    print("operation,elements,processes,calls,best_us,median_us")
    ran = []
    for n in sizes:
        from_file = fake.rules_choice(environment, operation, processes, n) if dynamic else None
        forced = int(environment.get(f"OMPI_MCA_coll_tuned_{ALGORITHMS[operation]}_algorithm",
                                     "0")) if dynamic else 0
        algorithm = from_file or forced
        cost = costs["mpi"]
        if from_file and str(from_file) in client_costs:
            cost = float(client_costs[str(from_file)])
        elif algorithm:
            cost = costs.get(f"mpi.{algorithm}", 2.0 * costs["mpi"])
        factor = setting_factor(environment, operation, n) * setting_factor(
            environment, operation, n, "FAKE_CLIENT_SETTING") * placement * draw(
            environment, f"{entry['key']}:{before}:{n}",
            float(environment.get("FAKE_NOISE", "0")))
        us = fake.true_median(cost, n) * factor * 1000
        print(f"{operation},{n},{processes},{calls},{us:.3f},{us * 1.1:.3f}")
        ran.append((n, algorithm or int(environment.get("FAKE_DEFAULT_ALGORITHM", "1"))))
    if environment.get("GATHER_COLLPROBE_DIR"):
        fake.write_probe(environment["GATHER_COLLPROBE_DIR"], operation, processes, ran, calls)
    entry["seen"] = {k: v for k, v in environment.items() if k.startswith(SEEN)}
    log(environment, entry)
    return 0


def main():
    args = sys.argv[1:]
    if args[:1] == ["--config"]:
        with open(args[1]) as f:
            for name, value in json.load(f).items():
                os.environ.setdefault(name, value)
        args = args[2:]
        sys.argv = [sys.argv[0]] + args
    launcher, _, processes, _, rest = fake.split_call(args)
    settings, rest = fake.split_settings(rest)
    program = os.path.basename(rest[0])
    environment = dict(os.environ, **settings)
    # What the launch was given: the launcher's words, and env words before the program.
    call = {"launcher": launcher, "env": settings}
    if program == "gather_paired":
        return paired(environment, processes, rest[1:], call)
    if program == "gather_client":
        return client(environment, processes, rest[1:], call)
    return fake.main()


if __name__ == "__main__":
    sys.exit(main())
