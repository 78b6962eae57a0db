#!/usr/bin/env python3
"""Stands in for the MPI launcher and the gather program in the sweep tests.

Called as: fake_mpirun.py -np N GATHER [options] TYPE OPERATION. Appends one JSON line
per call to $FAKE_LOG (processes, the gather words, the coll tuned and btl settings) and prints
"-p" timing lines for the sizes that -e and -t ask for. The time is a fixed cost per
TYPE word times the size, times 3, 1, 2, 3, 1, ... for repeated identical calls, so a
sweep's median, minimum and maximum are known in advance.
  FAKE_FAIL_ON_CALL=K   the K-th call fails with exit status 3
  FAKE_NOISE=SIGMA      instead of 3, 1, 2, ...: a lognormal factor of median 1 and log
                        standard deviation SIGMA, drawn for (FAKE_SEED, the call's words,
                        how many identical calls came before), so that a launch's figure
                        does not depend on the order of the launches
  FAKE_BLOCKING=F       blocking forms (-b) cost F times the non-blocking ones (default 1)
  FAKE_COST=T:C,...     the cost of TYPE word T is C (over COST below)
  FAKE_SLEEP=S          every call takes S seconds more
figure() is the timing model, for tests that launch in-process.
"""
import json
import math
import os
import random
import sys
import time

COST = {"mpi": 1.0, "ring": 0.5, "fan": 2.0, "bidir": 0.75, "rec": 0.25, "buck": 1.5,
        "pipe": 4.0, "pipe2": 3.0}
SPREAD = (3.0, 1.0, 2.0)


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


def main():
    args = sys.argv[1:]
    processes = int(args[args.index("-np") + 1])
    words = args[args.index("-np") + 3:]
    log = os.environ["FAKE_LOG"]
    calls = []
    if os.path.exists(log):
        with open(log) as f:
            calls = [json.loads(line) for line in f]
    tuned = {k: v for k, v in os.environ.items() if k.startswith("OMPI_MCA_coll_tuned_")}
    btl = {k: v for k, v in os.environ.items() if k.startswith("OMPI_MCA_btl_")}
    with open(log, "a") as f:
        f.write(json.dumps({"np": processes, "program": args[args.index("-np") + 2],
                            "words": words, "tuned": tuned, "btl": btl}) + "\n")
    time.sleep(float(os.environ.get("FAKE_SLEEP", "0")))
    if os.environ.get("FAKE_FAIL_ON_CALL") == str(len(calls) + 1):
        print("fake failure on purpose", file=sys.stderr)
        return 3
    type_word = words[-2]
    first, step, count = 1000, 0, 1
    for word in words[:-2]:
        if word.startswith("-e"):
            first = int(word[2:])
        elif word.startswith("-t"):
            step, count = (int(x) for x in word[2:].split("x"))
    same = sum(1 for c in calls if c["words"] == words and c["np"] == processes
               and c["tuned"] == tuned)
    costs = dict(COST)
    for item in filter(None, os.environ.get("FAKE_COST", "").split(",")):
        name, _, value = item.partition(":")
        costs[name] = float(value)
    cost = costs[type_word] * (2.0 if tuned else 1.0)
    if "-b" in words:
        cost *= float(os.environ.get("FAKE_BLOCKING", "1"))
    noise = float(os.environ["FAKE_NOISE"]) if os.environ.get("FAKE_NOISE") else None
    key = f"{processes} {' '.join(words)} {sorted(tuned.items())}"
    for k in range(count):
        n = first + k * step
        print("Got to point 2")  # lines that are not timing lines are ignored
        ms = figure(cost, n, same, noise, os.environ.get("FAKE_SEED", "0"), f"{key} {n}")
        print(f"{n} {ms:.6f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
