#!/usr/bin/env python3
"""Stands in for scripts/cluster.sh in the step-cost tests.

    up --name N --hosts H [...]   records H, prints key=value lines (rtt_ms, up_seconds)
    status --name N               the hosts (host=N-hI 10.0.0.I) and the shaper's counters
    shell --name N -- ping ...    20 answers of time=RTT ms (RTT = 4 x FAKE_DELAY_MS)
    run --name N -np P -- GATHER -p -eE -iI TYPE reduce
                                  prints "1 MS": STEP(P) x steps + BARRIER, where the ring
                                  has P - 1 steps and the bucket 2 (P - 1)
    down --name N                 forgets the cluster
Every command is appended to $FAKE_LOG as one line of words. The step costs
FAKE_DELAY_MS x 2 (a latency) up to FAKE_SLOW_FROM hosts and FAKE_SLOW_FACTOR times that
from there on; with more than 1 element (E) it costs FAKE_BYTES_FACTOR times that from
FAKE_BYTES_SLOW_FROM hosts on. The barrier is FAKE_BARRIER_MS. FAKE_FAIL_HOSTS=H makes
every launch on H hosts fail. With FAKE_RUN_RANKS=1 run starts the words after its process
count once per rank instead, rank R with OMPI_COMM_WORLD_RANK=R and the figure it would
print in FAKE_MS, one after the other (fake_gather.sh prints it).
"""
import json
import os
import subprocess
import sys

STATE = os.environ["FAKE_STATE"]


def main():
    words = sys.argv[1:]
    with open(os.environ["FAKE_LOG"], "a") as log:
        log.write(" ".join(words) + "\n")
    command, name = words[0], words[words.index("--name") + 1]
    state = json.load(open(STATE)) if os.path.exists(STATE) else {}
    delay = float(os.environ.get("FAKE_DELAY_MS", "1"))
    if command == "up":
        hosts = int(words[words.index("--hosts") + 1])
        state[name] = hosts
        json.dump(state, open(STATE, "w"))
        print(f"name={name}\nhosts={hosts}\nrtt_ms={4 * delay * 1.1:.3f}\nrank_cpus=2-11\n"
              f"shaper_cpus=12-14\nup_seconds=0.5")
    elif command == "down":
        state.pop(name, None)
        json.dump(state, open(STATE, "w"))
        print(f"cluster {name} removed\ndown_seconds=0.25")
    elif name not in state:
        print(f"cluster.sh: cluster '{name}' is not up", file=sys.stderr)
        return 1
    elif command == "status":
        hosts = state[name]
        print(f"hosts={hosts}\nrank_cpus=2-11\nshaper_cpus=12-14")
        for i in range(1, hosts + 1):
            print(f"host={name}-h{i} 10.0.0.{i}")
        # Each launch passed 100 frames, one of them late.
        runs = state.get("runs", 0)
        print(f"shaper_frames={1000 + 100 * runs}\nshaper_late_over_100us={10 + runs}")
    elif command == "shell":
        for _ in range(20):
            print(f"64 bytes from x: icmp_seq=1 ttl=64 time={4 * delay:.3f} ms")
    elif command == "run":
        p = int(words[words.index("-np") + 1])
        if str(p) == os.environ.get("FAKE_FAIL_HOSTS"):
            print("a rank died", file=sys.stderr)
            return 3
        state["runs"] = state.get("runs", 0) + 1
        json.dump(state, open(STATE, "w"))
        type_word = words[-2]
        steps = (p - 1) * (2 if type_word == "buck" else 1)
        step = 2 * delay * (float(os.environ.get("FAKE_SLOW_FACTOR", "1"))
                            if p >= int(os.environ.get("FAKE_SLOW_FROM", "100000")) else 1)
        elements = int(next(w for w in words if w.startswith("-e"))[2:])
        if elements > 1 and p >= int(os.environ.get("FAKE_BYTES_SLOW_FROM", "100000")):
            step *= float(os.environ.get("FAKE_BYTES_FACTOR", "1"))
        ms = f"{steps * step + float(os.environ.get('FAKE_BARRIER_MS', '0')):.6f}"
        if os.environ.get("FAKE_RUN_RANKS") != "1":
            print(f"1 {ms}")
            return 0
        job = words[words.index("-np") + 2:]
        sys.stdout.flush()
        for rank in range(p):
            status = subprocess.run(job, env=dict(os.environ, OMPI_COMM_WORLD_RANK=str(rank),
                                                  FAKE_MS=ms)).returncode
            if status:
                return status
    return 0


if __name__ == "__main__":
    sys.exit(main())
