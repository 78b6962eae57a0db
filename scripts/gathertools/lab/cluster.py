"""A sweep across a test cluster (scripts/cluster.sh): its link profile, where its
ranks and shapers ran and the machine's load, as the CSV's rows and the tables' headings
carry it."""
import subprocess
from typing import Mapping

from gathertools.bench.console import BenchError, first_meaningful_line

# The link profile of a sweep across a test cluster, added to every row of its CSV: the
# launch path that reached the hosts (cluster.sh run, or a real launcher from host 1), the
# cores of the ranks and the link shaper (cluster.sh's "any": not bound) and the load
# average (1 minute) before the cell's first launch and after its last: a shared machine
# reads differently at a load of 5 and of 50.
LINK_FIELDS = ("hosts", "ranks_per_host", "map_by", "delay_ms", "jitter_ms", "bandwidth_mbit",
               "loss_pct", "rtt_ms", "launcher", "rank_cpus", "shaper_cpus", "load_before",
               "load_after")
# How ranks are placed on the hosts (cluster.sh run --map-by): round-robin over the hosts
# (rank r on host r mod H), or blocks that fill each host's slots (rank r on host r / S).
MAPPINGS = ("node", "slot")
DEFAULT_MAPPING = "node"
# Fields of a cell's launches rather than of the cluster.
LOAD_FIELDS = ("load_before", "load_after")
# How the rows of a sweep through the cluster's own agent name it.
AGENT_LAUNCHER = "cluster.sh run"


def load_average(figures: int = 1) -> str:
    """The machine's load average over the last minute (with figures=3 also over 5 and 15
    minutes, space-separated), as /proc/loadavg gives it; "" where it cannot be read."""
    try:
        with open("/proc/loadavg") as f:
            return " ".join(f.read().split()[:figures])
    except OSError:
        return ""


def parse_status(text: str) -> dict[str, str]:
    """The key=value lines of cluster.sh status (or up) as a dict; a key given more than
    once (host=) keeps its last value: status_hosts has them all."""
    return dict(line.split("=", 1) for line in text.splitlines() if "=" in line)


def status_hosts(text: str) -> list[list[str]]:
    """The host= lines of cluster.sh status, in order: [name, address] each."""
    return [line.split("=", 1)[1].split() for line in text.splitlines()
            if line.startswith("host=")]


def status_text(script: str, name: str) -> str:
    """What cluster.sh status prints for the test cluster name; BenchError in one line
    where it cannot tell."""
    command = [script, "status", "--name", name]
    try:
        done = subprocess.run(command, capture_output=True, text=True, timeout=60,
                              stdin=subprocess.DEVNULL)
    except (OSError, subprocess.TimeoutExpired) as error:
        raise BenchError(f"cannot ask for the state of cluster {name!r}: {error}")
    if done.returncode != 0:
        reason = first_meaningful_line(done.stderr) or f"exit status {done.returncode}"
        raise BenchError(reason.removeprefix("cluster.sh: "))
    return done.stdout


def cluster_status(script: str, name: str) -> dict[str, str]:
    """The key=value lines of cluster.sh status (script) for the test cluster name."""
    return parse_status(status_text(script, name))


def cluster_link(name: str, status: Mapping[str, str], launcher: str = AGENT_LAUNCHER,
                 map_by: str | None = None, rank_cpus: str | None = None) -> dict:
    """The link profile of the test cluster name a sweep runs across, from its status:
    launched through launcher, ranks placed by map_by (default node) on rank_cpus
    (default: the cluster's own)."""
    try:
        # A cluster from before the ranks' cores ran them on any core.
        return {"hosts": int(status["hosts"]), "delay_ms": status["delay_ms"],
                "jitter_ms": status["jitter_ms"], "bandwidth_mbit": status["bandwidth_mbit"],
                "loss_pct": status["loss_pct"], "rtt_ms": status["rtt_ms"],
                "map_by": map_by or DEFAULT_MAPPING,
                # Not a CSV field: it places blocks under --map-by slot (link_for).
                "slots": int(status.get("slots") or 0),
                "launcher": launcher,
                "rank_cpus": rank_cpus or status.get("rank_cpus", "any"),
                "shaper_cpus": status.get("shaper_cpus", "any")}
    except (KeyError, ValueError) as error:
        raise BenchError(f"cluster {name!r}: status without {error}")


def link_for(link: dict | None, processes: int) -> dict | None:
    """A row's link fields: the profile and how many ranks each host runs ("low-high" where
    hosts differ): dealt round-robin, or in blocks of the hosts' slots under --map-by slot
    (the hosts past the last block run none)."""
    if not link:
        return None
    fields = {k: v for k, v in link.items() if k != "slots"}
    hosts, slots = int(link["hosts"]), int(link.get("slots") or 0)
    if fields.get("map_by") == "slot" and 0 < slots and processes <= hosts * slots:
        counts = [slots] * (processes // slots) + ([processes % slots] if processes % slots else [])
        low, high = min(counts + [0] * (hosts - len(counts))), max(counts)
    else:
        low, high = processes // hosts, -(-processes // hosts)
    return dict(fields, ranks_per_host=str(low) if low == high else f"{low}-{high}")


def link_text(link: dict) -> str:
    """The profile in words, for the tables' headings."""
    bandwidth = "unlimited" if float(link["bandwidth_mbit"]) == 0 else f"{link['bandwidth_mbit']} Mbit/s"
    jitter = f" + up to {link['jitter_ms']} ms" if float(link["jitter_ms"]) else ""
    ranks = link["ranks_per_host"]
    launcher = link.get("launcher") or AGENT_LAUNCHER
    through = "" if launcher == AGENT_LAUNCHER else f", launched through {launcher}"
    placed = "" if ranks == "1" else \
        (" in blocks" if link.get("map_by") == "slot" else " round-robin")
    return (f"{link['hosts']} hosts, {ranks} rank{'' if ranks == '1' else 's'} per host{placed}, delay "
            f"{link['delay_ms']} ms{jitter} per host link, bandwidth {bandwidth}, loss "
            f"{link['loss_pct']} %, measured round trip {link['rtt_ms']} ms{through}")
