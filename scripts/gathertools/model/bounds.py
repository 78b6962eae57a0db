"""How fast any algorithm could be: a lower bound on one call of an operation, from the
calibrated model profile (docs/model/profile-*.json, scripts/calibrate.sh) that the
predictor (scripts/predict.py) replays schedules under.

The bound is the largest of four terms, each a lower bound on its own, and names the one
that binds. For P processes, n elements per process, on H hosts holding k_1 .. k_H
processes (k the most, k_min the fewest; shared memory: one host of P):

    depth  the time for a result at every process to depend on the input of every process.
           Assumes a process takes in one message at a time and that taking one in lasts
           at least its pair's one-way latency: a inside a host, b across hosts (the single-
           port model: a message of a fan-in that arrives while another is taken in waits
           for it). On one host (latency a), or with one process per host or a >= b
           (latency b): ceil(log2 P) latencies, as the inputs a process's data depends on
           at most double with each.
           On several hosts with several processes on some: what process x knows at time
           T unfolds into a binary tree (x at T is x before its last message joined with
           that message's sender when it sent), each split costing the message's latency
           on both branches and each leaf one process's input. A leaf on another host than
           x's lies below at least one link message, so at depth d its path costs at least
           b + (d - 1) a; a leaf of x's host at depth d at least d a. With D1 and D0 the
           deepest such leaves T allows, the P leaves of distinct processes obey Kraft's
           inequality, (P - k_x) 2^-D1 + k_x 2^-D0 <= 1, and T is at least the least time
           that meets it on the host of k_min processes (the inequality is hardest there).
           It is at least b (a result depends on another host's input) and at least
           ceil(log2 P) a; 2 hosts x 2 processes: b + a. A profile of one level across
           hosts has no figure inside a host: a counts as 0 there, and the term is b.
    copy   the elements the busiest process must receive and place, at the copy rate:
           all-gather (P-1) n, all-reduce 2 (P-1)/P n, reduce-scatter (P-1)/P m, where
           m = P floor(n/P) is what the blocks of reduce-scatter hold (the driver gives
           every process n/P elements; the rest is in no result). All-gather: every
           process receives every other block, none can be combined. Reduce-scatter: a
           process's input for another block must leave it (as it is or summed), so the
           processes send (P-1) m between them and one receives at least the average.
           All-reduce: every element's P inputs reach all P processes by at least
           2 (P-1) one-way transfers (directed gossip), 2 (P-1)/P n per process on average.
           Assumes a single copy per element (the transport moves data from the sender's
           buffer into the receiver's with one copy and no compression) at no more than
           the calibration's copy kernel rate (a profile of two levels: its host level's,
           every process of a host at once), with every process of a host copying at
           once where the run has at least as many per host as the calibration, else the
           fastest rate measured; at most cache_bytes / 8 of a process's elements at the
           in-cache rate, the rest at the out-of-cache rate. Received elements that are
           summed may be placed by the addition itself: all-reduce and reduce-scatter
           count each at the faster of the copy and add rates.
    link   across hosts, the bytes the busiest host link must carry at the link's metered
           rate (the profile's token bucket), beyond the bucket's burst. All-gather: the
           processes of host h need the (P - k_h) n elements of the other hosts' processes,
           which start outside h and can only enter through its link; once in, the
           processes of h may share them by shared memory, so once each is all that is
           provably needed (not once per process of h). That is (H - 1) P n elements into
           the hosts together, and as every element that enters a host has left another,
           the same out of them: the busiest link carries at least the average,
           (H - 1)/H P n (= (P - k) n where every host holds k), whether a link meters what
           leaves its host or what enters it. All-reduce 2 (H-1)/H n and reduce-scatter
           (H-1)/H m: the arguments of the copy term with a host as one process whose own
           processes' data is combined for free, averaged over the links the same way.
           None of the three depends on how many of the P processes each host holds, only
           on H. Links without a rate of their own (delay only) and the switch have no
           term: the profile holds no figure for them.
    add    the additions of the busiest process at the add rate, cache as for copy: the
           (P-1) n additions of every element's sums (reduce-scatter (P-1) m) spread over
           P processes at best, (P-1)/P n each.

Placement: the mapping of ranks to hosts (block or round-robin) decides which ranks share
a host, and no term depends on which: what must cross the links, what each process must
place and how deep the dependencies go follow from how many processes each host holds,
whatever their ranks, as the bound is over every algorithm (each may route its data as the
placement suits it). So the mapping counts only where P is no multiple of the processes
per host and the hosts end up holding different numbers (blocks fill each host but the
last; round-robin deals them evenly): the depth term reads the fewest (k_min), the copy
term the most (k, for its rate); the link term never.

Waiting: a profile says how its calibration's waiting processes waited (busy-poll or yield).
Ranks that yield take a message in later than ranks that poll, so a yielding profile's
latencies bound no run whose ranks poll (the tuner's, in an application's environment):
for such a run the depth term counts no latency, and the other terms, rates of the memory,
the additions and the links, stand as they are.

Terms are not added together: a routine may overlap its latencies, copies, link traffic
and additions. The figure a run reports is the call between two barriers on process 0;
the bound is of the call alone (the closing barrier only adds to it). A process count or
placement other than the profile's takes its figures as they are: its latencies, its link,
its rates as said above (never a concurrent rate measured with more processes copying at
once than the run has). Standard library only.
"""
import glob
import json
import math
import os
import re
from dataclasses import dataclass, field, replace
from typing import Optional

from gathertools.bench.console import BenchError
from gathertools.bench.launching import library_of
from gathertools.lab.cluster import DEFAULT_MAPPING, link_for
from gathertools.paths import PROFILE_DIRECTORY, ROOT

SCHEMA = "gather-model-profile/1"
# The terms, in the order that decides a tie.
TERMS = ("depth", "copy", "link", "add")
NO_TERM = "none"
# How the CSV and the tables name what a term stands for.
TERM_TEXT = {"depth": "dependency depth", "copy": "placing received data",
             "link": "host link rate", "add": "additions", NO_TERM: "nothing to move"}
# The option value that turns bounds off.
NO_PROFILE_WORD = "none"
# How a calibration's or a run's waiting ranks wait (scripts/calibrate.sh --waiting).
BUSY_POLL = "busy-poll"
YIELD = "yield"


class BoundError(BenchError):
    """A profile that cannot give a bound: one line."""


@dataclass(frozen=True)
class Rates:
    """ns per element of a kernel: in and out of cache, alone and every process at once."""
    in_cache: float
    out_of_cache: float
    all_in_cache: float
    all_out_of_cache: float


@dataclass(frozen=True)
class Profile:
    """The figures of a model profile a bound needs, and where and how it was measured."""
    path: str
    latency_us: float
    cache_bytes: float
    copy: Rates
    add: Rates
    processes: int
    hosts: int
    ranks_per_host: int
    mpi: str = ""
    cluster: str = ""
    link_text: str = ""
    link_bytes_per_us: float = 0.0    # the token bucket's rate; 0: the link meters nothing
    link_burst_bytes: float = 0.0
    # A profile of two levels: the one-way latency inside a host (latency_us is then the
    # links'); None for one level.
    host_latency_us: Optional[float] = None
    map_by: str = ""                  # how the calibration placed its ranks, where it says
    waiting: str = ""                 # BUSY_POLL or YIELD, where it says

    @property
    def inside_latency_us(self):
        """The one-way latency between two processes of one host: the host level's, a
        shared-memory profile's own; 0 for one level across hosts, which has no figure
        for a message inside a host."""
        if self.host_latency_us is not None:
            return self.host_latency_us
        return self.latency_us if self.hosts == 1 else 0.0

    @property
    def name(self):
        return shown(self.path)


def shown(path):
    """A path as the tools print it: from the repository's root where it lies within."""
    path = os.path.abspath(path)
    return os.path.relpath(path, ROOT) if path.startswith(ROOT + os.sep) else path


def read_profile(path, error_type):
    """The JSON of the profile file at path; error_type (one line) where it cannot be read."""
    try:
        with open(path) as f:
            return json.load(f)
    except OSError as error:
        raise error_type(f"cannot read profile {path}: {error.strerror or error}")
    except ValueError as error:
        raise error_type(f"profile {path} is not JSON: {error}")


def load_profile(path):
    """The Profile of the JSON file at path, its figures checked; BoundError otherwise."""
    data = read_profile(path, BoundError)

    def get(*keys, default=None, required=True):
        node = data
        for i, key in enumerate(keys):
            if not isinstance(node, dict) or key not in node:
                if not required:
                    return default
                raise BoundError(f"profile {path}: missing {'.'.join(keys[:i + 1])}")
            node = node[key]
        return node

    def number(*keys, required=True):
        value = get(*keys, default=0.0, required=required)
        if isinstance(value, bool) or not isinstance(value, (int, float)) \
                or not math.isfinite(value) or value < 0:
            raise BoundError(f"profile {path}: {'.'.join(keys)} is not a non-negative number "
                             f"({json.dumps(value)})")
        return float(value)

    def rates(kernel):
        return Rates(*(number("compute", f"{kernel}_ns_per_element", key) for key in
                       ("in_cache", "out_of_cache", "all_in_cache", "all_out_of_cache")))

    if not isinstance(data, dict) or data.get("schema") != SCHEMA:
        raise BoundError(f"profile {path}: not a {SCHEMA} profile")
    counts = {}
    for key in ("processes", "hosts", "ranks_per_host"):
        value = number("measured", key)
        if value < 1 or value != int(value):
            raise BoundError(f"profile {path}: measured.{key} is not a whole number of at "
                             "least 1")
        counts[key] = int(value)
    host = data.get("host")
    host_latency = number("host", "network", "latency_us") if isinstance(host, dict) else None
    return Profile(path=os.path.abspath(path), latency_us=number("network", "latency_us"),
                   cache_bytes=number("compute", "cache_bytes"), copy=rates("copy"),
                   add=rates("add"), mpi=str(get("measured", "mpi", default="") or ""),
                   cluster=str(get("measured", "cluster", required=False) or ""),
                   link_text=str(get("measured", "link", required=False) or ""),
                   link_bytes_per_us=number("network", "token_bucket_bytes_per_us",
                                            required=False),
                   link_burst_bytes=number("network", "token_bucket_burst_bytes",
                                           required=False),
                   host_latency_us=host_latency,
                   map_by=str(get("measured", "map_by", required=False) or ""),
                   waiting=str(get("measured", "waiting", required=False) or ""), **counts)


@dataclass(frozen=True)
class Bound:
    """The least time of one call (ms), the term that binds, every term's figure and the
    binding term's arithmetic in words."""
    ms: float
    term: str
    terms: dict = field(default_factory=dict, compare=False)
    detail: str = field(default="", compare=False)

    def over(self, ms):
        """ms over the bound; nan where the bound is 0 (nothing to move)."""
        return ms / self.ms if self.ms > 0 else math.nan

    def text(self):
        return f"{self.ms:.6g} ms ({self.term})"


def moved(operation, processes, elements, hosts):
    """(elements the busiest process receives, additions of the busiest process, elements
    the busiest host link carries) of one call on hosts hosts; the formulas of the
    module's opening comment, none of which depends on how many processes each host holds."""
    p, n, h = processes, elements, hosts
    if operation == "gather":
        return (p - 1) * n, 0.0, (h - 1) * p * n / h
    if operation == "reduce":
        return 2 * (p - 1) / p * n, (p - 1) / p * n, 2 * (h - 1) / h * n
    if operation == "redscat":
        m = p * (n // p)
        return (p - 1) / p * m, (p - 1) / p * m, (h - 1) / h * m
    raise BoundError(f"no bound for operation {operation!r}")


def kernel_ms(count, in_rate, out_rate, cache_elements):
    """count elements at in_rate (ns) for the first cache_elements, out_rate beyond; an
    element in cache never slower than out of it."""
    inside = min(count, cache_elements)
    return (inside * min(in_rate, out_rate) + (count - inside) * out_rate) * 1e-6


def host_counts(processes, ranks_per_host, map_by=None, hosts=None):
    """The processes on each host holding any: blocks of ranks_per_host, the last host the
    rest (slot, the default), or dealt round-robin (node) over hosts hosts (default: as
    many as blocks of ranks_per_host need), as the launchers and the simulator place them."""
    k = max(1, min(ranks_per_host, processes))
    if map_by == "node":
        h = min(processes, hosts or -(-processes // k))
        return [processes // h + (1 if i < processes % h else 0) for i in range(h)]
    return [k] * (processes // k) + ([processes % k] if processes % k else [])


def depth_us(processes, counts, inside_us, link_us):
    """(least time in us for a result at every process to depend on every input, the
    latencies it takes in words): the depth term of the module's opening comment."""
    p = processes
    rounds = math.ceil(math.log2(p)) if p > 1 else 0
    # One host; or every message at least a link latency (no two processes share a host,
    # or the host's messages are no faster), the inputs doubling with each.
    if len(counts) == 1 or max(counts) == 1 or inside_us >= link_us:
        latency = inside_us if len(counts) == 1 else link_us
        return rounds * latency, f"ceil(log2 {p}) = {rounds} latencies of {latency:g} us"
    a, b, k = inside_us, link_us, min(counts)
    if a <= 0:
        return b, (f"one link latency of {b:g} us (no figure for a message inside a host: "
                   "none counted there)")
    best = None
    # d1 the depth of the leaves of other hosts, d0 of x's own: the least T with
    # (p - k) 2^-d1 + k 2^-d0 <= 1, T >= b + (d1 - 1) a and T >= d0 a, in whole numbers.
    for d1 in range(1, rounds + 1):
        spare = 2 ** d1 - (p - k)
        if spare <= 0:
            continue
        d0 = 0
        while k * 2 ** d1 > spare * 2 ** d0:
            d0 += 1
        t = max(b + (d1 - 1) * a, d0 * a)
        if best is None or t < best[0]:
            best = (t, d1, d0)
    t, d1, d0 = best
    words = (f"one link latency of {b:g} us and {d1 - 1} of {a:g} us inside a host"
             if t == b + (d1 - 1) * a else f"{d0} latencies of {a:g} us")
    return t, (f"{words} ({len(counts)} hosts, the fewest processes on one {k}: "
               f"{p - k} inputs from other hosts)")


def bound(profile, operation, processes, elements, ranks_per_host=None, map_by=None,
          hosts=None):
    """The Bound of one call: operation (OPERATION word), processes, elements per process,
    ranks_per_host processes on each host (default: the profile's, at most processes),
    placed by map_by (node: round-robin over hosts hosts; slot or None: in blocks). The
    mapping counts only where the hosts end up holding different numbers of processes."""
    if processes < 1 or elements < 0:
        raise BoundError(f"no bound for {processes} processes and {elements} elements")
    counts = host_counts(processes, ranks_per_host or profile.ranks_per_host, map_by, hosts)
    k, hosts = max(counts), len(counts)
    received, additions, link_elements = moved(operation, processes, elements, hosts)
    # Every process of a host at once where there are at least as many as calibrated.
    concurrent = 1 < k and k >= profile.ranks_per_host

    def level(rates, other=None):
        """(in-cache, out-of-cache) ns of a kernel, the faster of two where other is given."""
        if concurrent:
            pair = (rates.all_in_cache, rates.all_out_of_cache)
        else:
            pair = (min(rates.in_cache, rates.all_in_cache),
                    min(rates.out_of_cache, rates.all_out_of_cache))
        if other:
            mine = level(other)
            pair = (min(pair[0], mine[0]), min(pair[1], mine[1]))
        return pair

    cache_elements = profile.cache_bytes / 8
    place = level(profile.copy, profile.add if operation != "gather" else None)
    add = level(profile.add)
    anything = received > 0
    depth, depth_text = depth_us(processes, counts, profile.inside_latency_us,
                                 profile.latency_us) if anything else (0.0, "")
    link_bytes = max(0.0, 8 * link_elements - profile.link_burst_bytes)
    terms = {
        "depth": depth * 1e-3,
        "copy": kernel_ms(received, *place, cache_elements),
        "link": link_bytes / profile.link_bytes_per_us * 1e-3
        if profile.link_bytes_per_us > 0 and hosts > 1 else 0.0,
        "add": kernel_ms(additions, *add, cache_elements),
    }
    term = max(TERMS, key=lambda t: (terms[t], -TERMS.index(t)))
    if terms[term] <= 0:
        return Bound(0.0, NO_TERM, terms, "no process needs data of another")
    rate_word = "every process of a host at once" if concurrent else "the fastest measured"
    details = {
        "depth": depth_text,
        "copy": f"{received:.6g} elements received per process at {place[0]:g} ns in cache, "
                f"{place[1]:g} ns out of cache ({rate_word})",
        "link": f"{8 * link_elements:.6g} bytes on the busiest of {hosts} host links at "
                f"{profile.link_bytes_per_us:g} bytes/us beyond a burst of "
                f"{profile.link_burst_bytes:g} bytes",
        "add": f"{additions:.6g} additions per process at {add[0]:g} ns in cache, {add[1]:g} "
               f"ns out of cache ({rate_word})",
    }
    return Bound(terms[term], term, terms, f"{TERM_TEXT[term]}: {details[term]}")


def below(upper_ms, b):
    """Whether a measured median lies below its bound b beyond its spread: upper_ms, the
    top of its interval (or of its range, where the launches are too few for one), is
    below it. The bound or the profile is wrong there."""
    return b is not None and b.ms > 0 and not math.isnan(upper_ms) and upper_ms < b.ms


# ---------------------------------------------------------------- which profile

def link_of(profile):
    """(delay ms, bandwidth Mbit/s) of a measured cluster profile's link, read from its
    words ("1 ms delay per host link", "100 Mbit/s per host link"); None for shared memory
    or a link stated otherwise (an assumed one)."""
    if not profile.cluster:
        return None
    delay = re.search(r"(\d+(?:\.\d+)?) ms delay", profile.link_text)
    rate = re.search(r"(\d+(?:\.\d+)?) Mbit/s", profile.link_text)
    if not delay and not rate:
        return None
    return (float(delay.group(1)) if delay else 0.0, float(rate.group(1)) if rate else 0.0)


def placement_text(processes, link):
    if not link:
        return f"{processes} processes on shared memory"
    rate = link["bandwidth_mbit"]
    bandwidth = "unlimited" if float(rate or 0) == 0 else f"{rate} Mbit/s"
    return (f"{processes} processes on {link['hosts']} hosts ({link['ranks_per_host']} per "
            f"host), delay {link['delay_ms']} ms, bandwidth {bandwidth}")


def matches(profile, processes, link, library):
    """Whether profile was measured as a run of processes with this link (None: shared
    memory; else the sweep's link fields of the run) and library would run."""
    if library and profile.mpi and library_of(library) != library_of(profile.mpi):
        return False
    if profile.processes != processes:
        return False
    if not link:
        return profile.hosts == 1 and profile.ranks_per_host == processes
    try:
        wanted = (float(link["delay_ms"]), float(link["bandwidth_mbit"]))
        clean = float(link.get("jitter_ms") or 0) == 0 and float(link.get("loss_pct") or 0) == 0
        same = (profile.hosts == int(link["hosts"])
                and str(profile.ranks_per_host) == str(link["ranks_per_host"]))
    except (KeyError, ValueError):
        return False
    return clean and same and link_of(profile) == wanted


def placement_of(link, processes):
    """(ranks per host, mapping, hosts) of a run as the bound takes them from a row's link
    fields: shared memory (no link) puts every process on one host; a link's ranks per host
    "low-high" (round-robin over hosts that cannot all hold as many) counts as the high; a
    link from before placements were chosen was dealt round-robin."""
    if not link:
        return processes, None, 1
    ranks = str(link.get("ranks_per_host", "")).rpartition("-")[2]
    hosts = str(link.get("hosts", ""))
    return (int(ranks) if ranks.isdigit() else None, link.get("map_by") or DEFAULT_MAPPING,
            int(hosts) if hosts.isdigit() else None)


def polling_run(profile):
    """profile for a run whose waiting ranks poll: without the latencies a yielding
    calibration measured (see the module's text)."""
    if profile.waiting != YIELD:
        return profile
    return replace(profile, latency_us=0.0, host_latency_us=None if profile.host_latency_us
                   is None else 0.0)


class Bounds:
    """The bounds of a run's cells: from the profile named (--profile FILE; "none": no
    bounds), else from the one in a directory of profiles (--profile DIR; default
    docs/model) measured as the run is placed (process count, hosts and processes per
    host, link) under the same library (where it is known), if there is one. waiting:
    how the run's waiting ranks waited, where known (BUSY_POLL: polling_run)."""

    def __init__(self, choice=None, library=None, link=None, waiting=None):
        self.library, self.link, self.choice = library, link, choice
        self.waiting = waiting
        self.off = choice == NO_PROFILE_WORD
        directory = choice if choice and os.path.isdir(choice) else PROFILE_DIRECTORY
        self.directory = directory
        self.named = load_profile(choice) if choice and not self.off and \
            not os.path.isdir(choice) else None
        self.found = {}
        self.candidates = []
        if not self.off and not self.named:
            for path in sorted(glob.glob(os.path.join(directory, "profile-*.json"))):
                try:
                    self.candidates.append(load_profile(path))
                except BoundError:
                    continue

    def profile(self, processes, link=None):
        """The profile of a run on processes (link: the row's own, else the run's)."""
        if self.off:
            return None
        if self.named:
            return self.named
        link = link or link_for(self.link, processes)
        key = (processes, tuple(sorted(link.items())) if link else None)
        if key not in self.found:
            self.found[key] = next((p for p in self.candidates
                                    if matches(p, processes, link, self.library)), None)
        return self.found[key]

    def of(self, operation, processes, elements, link=None):
        """The Bound of a cell, or None without a profile; placed as the link says (its
        hosts, processes per host and mapping), on one host without a link."""
        link = link or link_for(self.link, processes)
        profile = self.profile(processes, link)
        if profile is None:
            return None
        if self.waiting == BUSY_POLL:
            profile = polling_run(profile)
        return bound(profile, operation, processes, elements, *placement_of(link, processes))

    def missing_text(self, processes, link=None):
        """Why a run on processes has no bound, in one line."""
        if self.off:
            return "no bound: --profile none"
        library = f" under {self.library}" if self.library else ""
        link = link or link_for(self.link, processes)
        return (f"no profile for {placement_text(processes, link)}{library} in "
                f"{shown(self.directory)}: no bound (--profile FILE names one)")


def add_profile_argument(parser):
    """--profile, as the sweep, the main job and compare-builds take it."""
    parser.add_argument("--profile", metavar="FILE|DIR",
                        help="the model profile the bounds come from (scripts/calibrate.sh), "
                             "a directory of them to pick the one measured with the run's "
                             "process count, placement and library from, or "
                             f"{NO_PROFILE_WORD} for no bounds (default: "
                             f"{os.path.relpath(PROFILE_DIRECTORY, ROOT)}; with --from-csv "
                             "the CSV's own bounds)")


def read_bound(record):
    """The Bound of a CSV record with bound_ms and bound_term (None where they are empty)."""
    if not record.get("bound_ms"):
        return None
    return Bound(float(record["bound_ms"]), record.get("bound_term") or NO_TERM)


BOUND_FIELDS = ("bound_ms", "bound_term")
BOUND_FORMAT = ".6g"


def bound_fields(b):
    return {"bound_ms": "" if b is None else format(b.ms, BOUND_FORMAT),
            "bound_term": "" if b is None else b.term}


def rounded(b):
    """b with its figure as the CSV holds it, so that tables from a CSV read the same."""
    if b is None:
        return None
    return Bound(float(format(b.ms, BOUND_FORMAT)), b.term, b.terms, b.detail)
