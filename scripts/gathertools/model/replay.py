"""The replay of the harness's routines under a profile (gather_predict): the network
with the what-if figures, the predictor's options, the cells to predict by the sweep's
own plan, and the run of gather_predict over them."""
import argparse
import csv
import io
import subprocess
from typing import Callable

from gathertools.bench.plan import build_plan
from gathertools.bench.registry import Registry
from .profile import BUCKET_KEYS, NETWORK_KEYS, TRANSFER_KEYS, PredictError

# A cell to predict: (operation, type, form, processes, elements).
Cell = tuple[str, str, str, int, int]
LIBRARY_NOTE = "mpi: the library's collectives have no schedule of the harness's to replay"


def what_if(profile: dict, latency_us: float | None = None,
            bandwidth_gbs: float | None = None) -> dict:
    """The network with the overrides: latency replaces L; bandwidth sets the rendezvous
    per-byte figure to 1 / bandwidth and scales the eager one by the same factor. The
    measured transfer tables and token bucket hold for the measured network only: with
    an override the linear figures alone describe it."""
    network = dict(profile["network"])
    if latency_us is None and bandwidth_gbs is None:
        network.update(profile.get("transfer", {}))
        network["concurrent_transfers"] = profile.get("concurrent_transfers")
        network.update(profile.get("bucket", {}))
    if latency_us is not None:
        network["latency_us"] = latency_us
    if bandwidth_gbs is not None:
        per_byte = 1e-3 / bandwidth_gbs  # microseconds per byte at GB/s (10^9 bytes/s)
        old = network["rendezvous_us_per_byte"]
        network["eager_us_per_byte"] = (network["eager_us_per_byte"] * per_byte / old
                                        if old > 0 else per_byte)
        network["rendezvous_us_per_byte"] = per_byte
    return network


def network_arguments(network: dict, prefix: str = "--") -> list[str]:
    """The options of one level's figures (prefix --host- for those inside a host)."""
    words = []
    for key in NETWORK_KEYS:
        words += [prefix + key.replace("_", "-"), repr(network[key])]
    for key in TRANSFER_KEYS:
        if network.get(key):
            words += [prefix + key.replace("_", "-"),
                      ",".join(f"{b!r}:{t!r}" for b, t in network[key])]
    if network.get("concurrent_transfers"):
        words += [prefix + "concurrent-transfers", repr(network["concurrent_transfers"])]
    return words


def host_network(profile: dict) -> dict | None:
    """The figures inside a host of a profile of two levels (None for one level), with
    its measured tables: a what-if changes the network between hosts only."""
    host = profile.get("host")
    if not host:
        return None
    return dict(host["network"], **host["transfer"],
                concurrent_transfers=host["concurrent_transfers"])


def predictor_arguments(profile: dict, network: dict, ranks_per_host: int,
                        map_by: str | None = None) -> list[str]:
    words = network_arguments(network)
    for key in BUCKET_KEYS:
        if network.get(key):
            words += ["--" + key.replace("_", "-"), repr(network[key])]
    words += ["--cache-bytes", repr(profile["cache_bytes"]),
              "--copy-ns", ",".join(map(repr, profile["copy"])),
              "--add-ns", ",".join(map(repr, profile["add"])),
              "--barrier-us", repr(profile["barrier_us"]),
              "--barrier-processes", str(int(profile["processes"])),
              "--ranks-per-host", str(ranks_per_host)]
    hosts = host_network(profile)
    if hosts:
        words += network_arguments(hosts, "--host-")
        # Where the barrier's processes sat: its rounds between hosts and inside them.
        words += ["--barrier-ranks-per-host", str(int(profile["ranks_per_host"])),
                  "--barrier-map-by", profile["map_by"] or "slot"]
    if map_by:
        words += ["--map-by", map_by]
    return words

# ------------------------------------------------------------------------------ cells

def plan(registry: Registry, operations: list[str], types: list[str], forms: list[str],
         processes: list[int], sizes: list[int]) -> tuple[list[Cell], list[str]]:
    """The cells to predict in order, and the skip notes, by the sweep's own rules."""
    plan_args = argparse.Namespace(registry=registry, operations=operations, types=types,
                                   forms=forms, np=processes, sizes=sizes, repeats=1)
    _, per_cell, _, notes = build_plan(plan_args, [])
    cells = []
    for op in operations:
        for p in processes:
            for variant in per_cell[(op, p)]:
                if variant.is_library:
                    continue
                cells += [(op, variant.type, variant.form, p, n) for n in sizes]
    if "mpi" in types:
        notes.append(LIBRARY_NOTE)
    return cells, notes


def predict(cells: list[Cell], profile: dict, network: dict, ranks_per_host: int,
            predictor: str, jobs: int = 1,
            on_row: Callable[[int, dict[str, str]], None] | None = None,
            max_events: int | None = None, map_by: str | None = None) -> list[dict[str, str]]:
    """Runs gather_predict on the cells; returns its rows (dicts) in order. map_by places
    ranks_per_host ranks on each host: node round-robin, slot (or None) in blocks."""
    if not cells:
        return []
    command = [predictor] + predictor_arguments(profile, network, ranks_per_host, map_by) + \
        ["--jobs", str(jobs), "--cells", "-"]
    if max_events:
        command += ["--max-events", str(max_events)]
    text = "".join(f"{op},{t},{form},{p},{n}\n" for op, t, form, p, n in cells)
    try:
        child = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True)
    except OSError as error:
        raise PredictError(f"cannot start {predictor}: {error}")
    assert child.stdin and child.stdout and child.stderr  # all three are pipes
    child.stdin.write(text)
    child.stdin.close()
    rows = []
    header = child.stdout.readline().strip().split(",")
    for line in child.stdout:
        record = next(csv.DictReader(io.StringIO(line), fieldnames=header))
        rows.append(record)
        if on_row:
            on_row(len(rows), record)
    said = child.stderr.read().strip()
    if child.wait() != 0:
        raise PredictError(said.splitlines()[-1] if said else
                           f"{predictor} failed with exit status {child.returncode}")
    return rows

