#!/usr/bin/env python3
"""Turns the raw measurements of gather_calibrate into the cost-model profile.

    fit.py --raw RAW.json --out PROFILE.json [--mca-eager-limit BYTES] [--cluster NAME]
           [--link TEXT] [--waiting busy-poll|yield]

The profile (schema gather-model-profile/1) holds LogGP-style network figures, the
per-element rates of the copy and addition kernels and the barrier of a timed call;
docs/model.md says what each figure means and how it is derived. Fits are least
squares on relative error (every size counts alike, from 8 bytes to megabytes);
their r2 and largest relative error go into "fit".
"""

import argparse
import datetime
import json
import math
import os
import sys
import tempfile
from typing import Any, Callable

from .profile import SCHEMA, PredictError, load_profile

Points = list[tuple[float, float]]   # [(size, time)] of a measured curve


# The library's eager-limit parameter may count a message header of up to this many
# bytes beyond the payload (Open MPI's shared memory counts 56).
HEADER_BYTES = 128


class FitError(Exception):
    pass


def line_fit(points: Points) -> tuple[float, float, dict]:
    """(intercept, slope, quality) of y = a + b x over [(x, y)], weighting each point by
    1 / y^2 so that the fit minimises relative error."""
    if len(points) < 2:
        raise FitError(f"a line needs at least 2 points, got {len(points)}")
    weights = [1.0 / (y * y) for _, y in points]
    sw = sum(weights)
    sx = sum(w * x for w, (x, _) in zip(weights, points))
    sy = sum(w * y for w, (_, y) in zip(weights, points))
    sxx = sum(w * x * x for w, (x, _) in zip(weights, points))
    sxy = sum(w * x * y for w, (x, y) in zip(weights, points))
    det = sw * sxx - sx * sx
    if det <= 0:
        raise FitError("the points of a line fit all have the same size")
    slope = (sw * sxy - sx * sy) / det
    intercept = (sy - slope * sx) / sw
    return intercept, slope, quality(points, lambda x: intercept + slope * x)


def quality(points: Points, predict: Callable[[float], float]) -> dict:
    """r2 and the largest relative error of predict over points."""
    ys = [y for _, y in points]
    mean = sum(ys) / len(ys)
    total = sum((y - mean) ** 2 for y in ys)
    residual = sum((y - predict(x)) ** 2 for x, y in points)
    worst = max(abs(predict(x) - y) / y for x, y in points)
    return {"r2": round(1.0 - residual / total, 6) if total > 0 else 1.0,
            "max_relative_error": round(worst, 4), "points": len(points),
            "sizes": [points[0][0], points[-1][0]]}


def step_fit(curves: list[Points]) -> float:
    """Splits kernel curves [(elements, ns)] at one working set: the threshold (largest
    element count on the in-cache side) that minimises the squared log error of a
    two-level step over all curves together, at least two points on each side."""
    counts = sorted({c for curve in curves for c, _ in curve})
    best = None
    for cut in counts[1:-2]:
        error = 0.0
        for curve in curves:
            for side in ([v for c, v in curve if c <= cut], [v for c, v in curve if c > cut]):
                centre = sum(math.log(v) for v in side) / len(side)
                error += sum((math.log(v) - centre) ** 2 for v in side)
        if best is None or error < best[0]:
            best = (error, cut)
    if best is None:
        raise FitError("the kernel curves have too few sizes to find the cache size")
    return best[1]


def measured_table(points: Points, before: float) -> list[list]:
    """A measured time by size, less `before` (what the model charges apart from it),
    kept from falling with size (a point measured low would otherwise make a larger
    message arrive sooner) and positive."""
    table, floor = [], 0.001
    for size, us in points:
        floor = max(floor, us - before)
        table.append([int(size), round(floor, 4)])
    return table


def transfer_tables(points: Points, limit: float, overheads: float,
                    handshake: float) -> dict[str, Any]:
    """The measured transfer times by size, which the model uses in place of its lines:
    each step's time less o_s and o_r, and above the eager limit the handshake too."""
    tables = {}
    for key, side, before in (
            ("eager_transfer_us", [(x, y) for x, y in points if x <= limit], overheads),
            ("rendezvous_transfer_us", [(x, y) for x, y in points if x > limit],
             overheads + handshake)):
        if side:
            tables[key] = measured_table(side, before)
    return tables


def relay_tables(raw: dict, limit: float, overheads: float, handshake: float, processes: int,
                 series: str = "relay") -> dict:
    """The transfer tables of the relay (or the series named), and with the relay of
    one pair while the rest idles the same without the competition, for the replay's
    count of transfers in flight (every process but an odd one out sends at once)."""
    if not raw.get(series):
        return {}
    transfer = transfer_tables(pairs(raw, series), limit, overheads, handshake)
    if raw.get("relay_one_pair"):
        alone = transfer_tables(pairs(raw, "relay_one_pair"), limit, overheads, handshake)
        transfer.update({key.replace("_transfer_", "_transfer_one_pair_"): table
                         for key, table in alone.items()})
        transfer["concurrent_transfers"] = processes - processes % 2
    return transfer


def token_bucket(raw: dict, limit: float, handshake: float,
                 notes: list[str]) -> tuple[float, float, Points] | None:
    """(bytes per us, burst bytes, one-way times) where one message after the links
    idled shows a token bucket: a flat stretch while the message fits the burst, then
    the metered rate, the same burst read off every size well beyond it. The one-way
    time is the round trip less the answer's half of the small round trip, and above
    the eager limit less the handshake. None where the times grow as one line (no
    bucket, or a burst beyond the sizes measured). Each figure stands on many sizes,
    so that a few disturbed ones cannot move it: the flat stretch's level is the
    median of the sizes well inside any bucket, the rate the median slope between
    sizes at least twice apart beyond the burst, the burst the median of what each of
    those sizes implies. Where the times rise like a bucket's but its sizes disagree
    on the burst, a note says so instead of a bucket in the profile."""
    if not raw.get("idle_round_trip"):
        return None
    answer = positive(raw, "small_round_trip_us") / 2
    one_way = [(x, y - answer - (handshake if x > limit else 0.0))
               for x, y in pairs(raw, "idle_round_trip")]
    if len(one_way) < 8 or one_way[0][1] <= 0:
        return None
    largest = one_way[-1][0]
    level = [y for x, y in one_way if x <= max(one_way[0][0], min(4096, largest / 256))]
    small = median(level)
    # Sizes well inside any bucket take about the same time; most of them ten times
    # the quickest is other work's doing.
    if small > 10 * min(level):
        notes.append(f"one message after idle took {small:.0f} us one way at most of the "
                     f"smallest sizes, {min(level):.0f} us at the quickest: other work "
                     "slowed it too much to tell a token bucket")
        return None

    def beyond(burst):
        points = [(x, y) for x, y in one_way if x >= 2 * burst]
        return points if len(points) >= 3 else one_way[-3:]

    points = [(x, y) for x, y in one_way if x >= largest / 8]
    for _ in range(3):
        slopes = [(y2 - y1) / (x2 - x1) for k, (x1, y1) in enumerate(points)
                  for x2, y2 in points[k + 1:] if x2 >= 2 * x1 or len(points) <= 3]
        if not slopes or median(slopes) <= 0:
            return None
        rate = 1.0 / median(slopes)
        burst = median([x - (y - small) * rate for x, y in points])
        if burst <= 0:
            break
        points = beyond(burst)
    # The sizes beyond the burst lie on the metered line, but for a few (a line without
    # a bucket does too); then the burst is worth several small-message trips at the
    # rate, lies well below the largest sizes and is what those sizes say.
    off = median([abs(x - (y - small) * rate - burst) / (rate * y) for x, y in points])
    if off > 0.1:
        notes.append(f"one message after idle: the largest sizes lie {off:.0%} off one line "
                     "(disturbed by other work), so that no token bucket could be told")
        return None
    if abs(burst) < 4 * rate * small or 2 * burst > points[0][0]:
        # A line without a bucket reads a burst within a trip or so of nothing; one
        # clearly above that, yet worth fewer than four trips, is a bucket the trips'
        # own time (a busy machine's, say) hides.
        if rate * small < burst < 4 * rate * small and 2 * burst <= points[0][0]:
            notes.append(f"one message after idle rises like a token bucket's ({rate:.4g} bytes "
                         f"per us beyond about {burst:.0f} bytes), but that burst is worth fewer "
                         f"than four of the smallest sizes' one-way times ({small:.0f} us), so "
                         "that no token bucket could be told")
        return None
    if burst < 0 or median([abs(x - (y - small) * rate - burst) for x, y in points]) > 0.25 * burst:
        notes.append(f"one message after idle rises like a token bucket's ({rate:.4g} bytes "
                     f"per us beyond about {burst:.0f} bytes), but its sizes disagree on the "
                     "burst: no bucket in the profile")
        return None
    return rate, burst, one_way


def median(values: list[float]) -> float:
    values = sorted(values)
    n = len(values)
    return values[n // 2] if n % 2 else 0.5 * (values[n // 2 - 1] + values[n // 2])


def rates(curve: Points, cut: float) -> tuple[float, float]:
    """(in-cache, out-of-cache) ns per element: medians of the two sides of the step."""
    inside = [v for c, v in curve if c <= cut]
    outside = [v for c, v in curve if c > cut]
    return median(inside), median(outside)


def merge(raws: list[dict]) -> dict:
    """One set of raw measurements from several launches: every number and every point
    of a series (a list of [x, y] pairs) the median over the launches that have it, at
    every size any launch measured, on the first launch's structure; what is not a
    number (names, flags) is the first launch's. The sizes the searches found (the
    eager limits, the ping-pong's jump) are the most common of the launches' (ties go
    to the earlier launch), each limit with every launch's beside it ("launch_limits"),
    and the jump's step counts as clear where every launch that found that jump saw it
    clear."""
    first = raws[0]
    if len(raws) == 1:
        return first

    def number(value):
        return isinstance(value, (int, float)) and not isinstance(value, bool)

    def series(value):
        return isinstance(value, list) and all(
            isinstance(p, list) and len(p) == 2 and all(number(v) for v in p) for p in value)

    def walk(values, key=None):
        head = values[0]
        if isinstance(head, dict):
            merged = {k: walk([v[k] for v in values if isinstance(v, dict) and k in v], k)
                      for k in head}
            if "limit_bytes" in head:
                merged["launch_limits"] = [v.get("limit_bytes") for v in values]
            return merged
        if key in ("limit_bytes", "ping_pong_jump_bytes"):
            return most_common(values)
        if key in ("processes", "hosts", "messages", "bytes"):
            return head
        if number(head):
            return median([v for v in values if number(v)])
        if series(head) and head:
            at = {}
            for value in values:
                if series(value):
                    for x, y in value:
                        at.setdefault(x, []).append(y)
            return [[x, median(at[x])] for x in sorted(at)]
        return head

    merged = walk(raws)
    judged = [(raw.get("ping_pong_jump_bytes"), raw.get("ping_pong_jump")) for raw in raws]
    if isinstance(merged.get("ping_pong_jump"), dict):
        same = [j for jump, j in judged if jump == merged["ping_pong_jump_bytes"]
                and isinstance(j, dict)]
        merged["ping_pong_jump"] = dict(same[0], clear=all(j.get("clear") for j in same))
    return merged


def most_common(values: list) -> Any:
    """The value that occurs most often, ties to the earliest."""
    return max(values, key=lambda v: (values.count(v), -values.index(v)))


def lookup(raw: dict, path: tuple[str, ...]) -> Any:
    """The raw measurement at path (keys into nested objects)."""
    value = raw
    for key in path:
        if not isinstance(value, dict) or key not in value:
            raise FitError(f"raw measurements lack {'.'.join(path)}")
        value = value[key]
    return value


def positive(raw: dict, *path: str) -> float:
    value = lookup(raw, path)
    if not isinstance(value, (int, float)) or isinstance(value, bool) or not value > 0:
        raise FitError(f"raw measurement {'.'.join(path)} is not a positive number: {value!r}")
    return value


def pairs(raw: dict, *path: str) -> Points:
    value = lookup(raw, path)
    if (not isinstance(value, list) or not value
            or not all(isinstance(p, list) and len(p) == 2 and all(
                isinstance(v, (int, float)) and v > 0 for v in p) for p in value)):
        raise FitError(f"raw measurement {'.'.join(path)} is not a list of positive pairs")
    return sorted((float(x), float(y)) for x, y in value)


def eager_limit(raw: dict, parameter: int | None = None) -> tuple[int, dict, list[str]]:
    """(limit, check, notes): the eager limit, its cross-check for the profile's
    "fit" section, and the notes on a disagreement.

    Three findings bear on the limit: the blocking sends (the largest size that
    returned before its receive was posted, in each launch), the ping-pong's step
    (the largest size below it, and whether it stood clear of the noise) and the
    library's own parameter (given, or as the raw measurements recorded it; it may
    count a header). An early return proves an eager send, so the sends' figure is
    the measurement and stands where the others agree. Where they do not, the profile
    says so: the limit is then the figure two independent findings agree on (the
    ping-pong's step and the parameter against the sends), else the sends' own."""
    send_return = lookup(raw, ("send_return",))
    sends = int(positive(raw, "send_return", "progressing", "limit_bytes"))
    launches = send_return["progressing"].get("launch_limits", [sends])
    jump = lookup(raw, ("ping_pong_jump_bytes",))
    if not isinstance(jump, int) or isinstance(jump, bool) or jump < 0:
        raise FitError(f"raw measurement ping_pong_jump_bytes is not a size: {jump!r}")
    # Older measurements have no judged step: the jump is shown, not weighed.
    judged = raw.get("ping_pong_jump") if isinstance(raw.get("ping_pong_jump"), dict) else None
    clear = bool(judged.get("clear")) if judged else None
    if parameter is None:
        parameter = send_return.get("library_eager_limit_bytes")

    def fits(size):
        return 0 <= parameter - size <= HEADER_BYTES

    check = {"send_return_limit_bytes": sends, "launch_limits": launches,
             "mca_eager_limit_bytes": parameter, "ping_pong_jump_bytes": jump,
             "ping_pong_jump_clear": clear,
             "ping_pong_jump_window": judged.get("window") if judged else None}
    disagreements = []
    if len(set(launches)) > 1:
        disagreements.append(f"the launches found {', '.join(map(str, launches))} bytes")
    if clear is False:
        window = (judged or {}).get("window") or ["?", "?"]
        disagreements.append("the ping-pong shows no clear step between "
                             f"{window[0]} and {window[-1]} bytes")
    elif clear and jump != sends:
        disagreements.append(f"the ping-pong steps up after {jump} bytes")
    if parameter is not None:
        check["agrees"] = fits(sends)
        if not check["agrees"]:
            disagreements.append(f"the library's eager limit parameter says {parameter} bytes")
    limit, source = sends, "the blocking sends'"
    if clear and jump != sends and parameter is not None and fits(jump) and not fits(sends):
        limit, source = jump, "the ping-pong's and the parameter's"
    check["consistent"] = not disagreements
    check["limit_bytes"] = limit
    notes = []
    if disagreements:
        notes.append(f"eager limit uncertain: blocking sends return at once up to {sends} "
                     f"bytes, but {'; '.join(disagreements)}; {limit} bytes used "
                     f"({source} figure)")
    return limit, check, notes


def fit(raw: dict, mca_eager_limit: int | None = None, cluster: str | None = None,
        link: str | None = None, waiting: str | None = None, date: str | None = None,
        cores: str | None = None) -> dict:
    """The profile for raw measurements (a dict as gather_calibrate writes it)."""
    processes = int(positive(raw, "processes"))
    hosts = int(positive(raw, "hosts"))
    ping_pong = pairs(raw, "ping_pong")
    o_s = positive(raw, "send_overhead_us")
    o_r = positive(raw, "recv_overhead_us")
    # The eager limit in the model's sense: a blocking send up to it returns before
    # the receive is posted, while the receiving process is inside the library.
    limit, limit_check, notes = eager_limit(raw, mca_eager_limit)
    idle_limit = int(positive(raw, "send_return", "computing", "limit_bytes"))

    eager_points = [(x, y) for x, y in ping_pong if x <= limit]
    rendezvous_points = [(x, y) for x, y in ping_pong if x > limit]
    eager_a, eager_g, eager_quality = line_fit(eager_points)
    rendezvous_a, rendezvous_g, rendezvous_quality = line_fit(rendezvous_points)
    # One-way eager time = o_s + L + bytes x G + o_r.
    latency = eager_a - o_s - o_r
    if latency <= 0:
        notes.append(f"the eager intercept {eager_a:.3f} us is below o_s + o_r; "
                     "latency set to 1% of the intercept, at least 0.001 us")
        latency = max(0.01 * eager_a, 0.001)
    handshake = rendezvous_a - eager_a
    if handshake < 0:
        notes.append(f"the rendezvous intercept is {-handshake:.3f} us below the eager "
                     "one; handshake set to 0")
        handshake = 0.0
    if eager_g <= 0:
        notes.append("the eager per-byte slope came out non-positive; set to the smallest "
                     "positive figure")
        eager_g = 1e-9
    if rendezvous_g <= 0:
        raise FitError("the rendezvous per-byte slope is not positive: the ping-pong "
                       "times do not grow with size")
    one_pair = {"latency_us": latency, "eager_us_per_byte": eager_g,
                "rendezvous_us_per_byte": rendezvous_g, "rendezvous_handshake_us": handshake}
    # With several processes on a host, every process of a routine's step
    # communicates at once and they share the cores and the memory's bandwidth (as
    # the "all_*" kernel rates do): latency and per-byte figures then come from every
    # process exchanging with a partner at the same time, by the same equations.
    # One pair alone stays in "details".
    exchange_quality = None
    transfer = {}
    # The relay (every process sends on what it received the step before) is what a
    # routine's step moves: data its sender has just written, into a buffer another
    # process has just read. Between cores that costs up to three times the exchange
    # of untouched buffers.
    concurrent = "relay" if "relay" in raw else "exchange"
    if processes > hosts and concurrent in raw:
        exchange = pairs(raw, concurrent)
        below = [(x, y) for x, y in exchange if x <= limit]
        above = [(x, y) for x, y in exchange if x > limit]
        ex_eager_a, ex_eager_g, ex_eager_quality = line_fit(below)
        ex_rendezvous_a, ex_rendezvous_g, ex_rendezvous_quality = line_fit(above)
        exchange_quality = {"eager": ex_eager_quality, "rendezvous": ex_rendezvous_quality}
        if ex_rendezvous_g > 0 and ex_eager_a > o_s + o_r:
            latency = ex_eager_a - o_s - o_r
            eager_g = max(ex_eager_g, 1e-9)
            rendezvous_g = ex_rendezvous_g
            handshake = max(0.0, ex_rendezvous_a - ex_eager_a)
            transfer = relay_tables(raw, limit, o_s + o_r, handshake, processes,
                                    series=concurrent)
        else:
            notes.append("the concurrent exchange did not give positive figures; one "
                         "pair's ping-pong figures are used")

    elif hosts > 1 and processes == hosts and "exchange" in raw:
        # One process per host: the latency is one pair's, but in a routine's step every
        # host sends and receives at once, and large transfers then share what forwards
        # them (the link shapers' cores, the bridge): the per-byte figure above the limit
        # comes from the concurrent exchange where it is the slower. Its small sizes are
        # not used: they are as short as the skew of the barrier's exit.
        above = [(x, y) for x, y in pairs(raw, "exchange") if x > limit]
        if len(above) >= 2:
            _, ex_rendezvous_g, ex_quality = line_fit(above)
            exchange_quality = {"rendezvous": ex_quality}
            if ex_rendezvous_g > rendezvous_g:
                rendezvous_g = ex_rendezvous_g
        # The relay's steps as tables, as on one host; a routine's steps have every
        # host sending through the links at once, a tree's or a chain's a few.
        transfer = relay_tables(raw, limit, o_s + o_r, handshake, processes)

    # A receive posted long after its rendezvous send: from the posting to the
    # arrival, less the o_r the replay charges at the receive's end. Between hosts
    # only: on one host the measurement moves an untouched buffer, and the relay's
    # tables, which time a routine's own data, are the better figure there.
    if hosts > 1 and raw.get("late_receive"):
        transfer["rendezvous_late_us"] = measured_table(pairs(raw, "late_receive"), o_r)
    # A blocking rendezvous send into a receive posted before it: from the transfer's
    # start (o_s and the handshake after the call) to the send's return. Between hosts
    # only: it returns once the data is in the socket buffer, and a chain of blocking
    # sends then overlaps its transfers; on one host it returns with the arrival.
    if hosts > 1 and raw.get("posted_send"):
        transfer["rendezvous_send_us"] = measured_table(pairs(raw, "posted_send"),
                                                        o_s + handshake)

    # A link metered by a token bucket (the kernel's tbf): the replay lets each host's
    # first burst through at the link's own speed and meters the rest. Both of the
    # relay's tables are metered from a few KiB on (its steps drain the bucket), and
    # a message after idle starts with a wake-up the routines' steps do not pay, so
    # the link's own speed is a line: L from the relay's smallest step, the per-byte
    # figure (also the sender's gap) from the messages after idle within the burst.
    # The late table loses the wait for tokens; the relay's tables and contention go.
    bucket = token_bucket(raw, limit, handshake, notes) if hosts > 1 else None
    if bucket:
        rate, burst, one_way = bucket
        for key in [k for k in transfer if k.startswith(("eager_transfer", "rendezvous_transfer"))]:
            del transfer[key]
        transfer.pop("concurrent_transfers", None)
        if raw.get("relay"):
            latency = max(pairs(raw, "relay")[0][1] - o_s - o_r, 0.001)
        within = [(x, y) for x, y in one_way if x <= burst]
        slope = line_fit(within)[1] if len(within) >= 2 else 0.0
        eager_g = rendezvous_g = max(slope, 1e-9)
        if "rendezvous_late_us" in transfer:
            transfer["rendezvous_late_us"] = measured_table(
                [(x, y - max(0.0, x - burst) / rate) for x, y in pairs(raw, "late_receive")],
                o_r)
        transfer["token_bucket_bytes_per_us"] = float(f"{rate:.6g}")
        transfer["token_bucket_burst_bytes"] = int(round(burst))

    # A ring's step across metered links (send right, receive left): the receiver's
    # answer to a rendezvous request waits in the sender's incoming queue behind its
    # left neighbour's data, and the step takes longer than the exchange's, whose
    # answer follows the partner's own. The replay adds the difference to such steps'
    # start-up. Links that do not meter hold no such queue: there the two differ by
    # each connection's window, either way, which the table cannot say.
    if bucket and raw.get("relay_ring") and raw.get("relay"):
        exchange_step = dict(pairs(raw, "relay"))
        transfer["rendezvous_one_way_us"] = measured_table(
            [(x, y - exchange_step[x]) for x, y in pairs(raw, "relay_ring")
             if x in exchange_step], 0.0)

    messages = positive(raw, "stream", "messages")
    total = positive(raw, "stream", "total_us")
    round_trip = positive(raw, "small_round_trip_us")
    gap = max(o_s, (total - round_trip) / messages)

    curves = {kernel: {who: pairs(raw, "kernels", kernel, who) for who in ("one", "all")}
              for kernel in ("copy", "add")}
    # The model has one cache size: the step that fits the curves of every process
    # at once when more than one runs per host (their rates apply there), else
    # the one-process curves.
    shared = "all" if processes > hosts else "one"
    cut = step_fit([curves["copy"][shared], curves["add"][shared]])
    compute: dict[str, object] = {"cache_bytes": int(cut * 8)}
    for kernel in ("copy", "add"):
        one_in, one_out = rates(curves[kernel]["one"], cut)
        all_in, all_out = rates(curves[kernel]["all"], cut)
        compute[f"{kernel}_ns_per_element"] = {
            "in_cache": round(one_in, 5), "out_of_cache": round(one_out, 5),
            "all_in_cache": round(all_in, 5), "all_out_of_cache": round(all_out, 5)}

    barriers = pairs(raw, "barrier")
    barrier = dict(barriers).get(float(processes))
    if barrier is None:
        raise FitError(f"no barrier measured at the job's {processes} processes")
    # Between hosts the empty timed call on process 0 shows mostly where it left the
    # opening barrier (microseconds to a latency, by placement and launch); the
    # replay starts every process at once and charges the whole barrier after the
    # last finish, which barriers back to back measure.
    in_row = dict(pairs(raw, "barrier_back_to_back")) if raw.get("barrier_back_to_back") else {}
    if hosts > 1 and float(processes) in in_row:
        barrier = in_row[float(processes)]

    kernel_quality = {}
    for kernel in ("copy", "add"):
        for who in ("one", "all"):
            inside, outside = rates(curves[kernel][who], cut)
            kernel_quality[f"{kernel}_{who}"] = quality(
                curves[kernel][who], lambda c: inside if c <= cut else outside)

    # The ping-pong's step between the limit and the next double, for the record.
    trip = dict(ping_pong)
    step = (trip[limit + 8] / trip[limit]) if limit in trip and limit + 8 in trip else None
    limit_check["ping_pong_step_at_limit"] = round(step, 3) if step else None

    profile = {
        "schema": SCHEMA,
        "measured": {
            "date": date or datetime.datetime.now(datetime.timezone.utc).strftime(
                "%Y-%m-%d %H:%M UTC"),
            "mpi": raw.get("mpi", "unknown"), "processes": processes, "hosts": hosts,
            "ranks_per_host": -(-processes // hosts), "cluster": cluster, "link": link,
            "waiting": waiting, "quick": bool(raw.get("quick", False)), "cores": cores,
        },
        "network": {
            "latency_us": round(latency, 4),
            "send_overhead_us": round(o_s, 4),
            "recv_overhead_us": round(o_r, 4),
            "gap_us": round(gap, 4),
            "eager_limit_bytes": limit,
            "eager_us_per_byte": float(f"{eager_g:.6g}"),
            "rendezvous_us_per_byte": float(f"{rendezvous_g:.6g}"),
            "rendezvous_handshake_us": round(handshake, 4),
            **transfer,
        },
        "compute": compute,
        "barrier_us": round(barrier, 4),
        "fit": {
            "eager": eager_quality, "rendezvous": rendezvous_quality,
            "concurrent": exchange_quality,
            "kernels_step": kernel_quality,
            "eager_limit_check": limit_check,
            "notes": notes,
        },
        "details": {
            "isend_overhead_us": raw.get("isend_overhead_us"),
            "small_round_trip_us": round_trip,
            "stream": raw.get("stream"),
            "blocking_send": {
                "receiver_delay_us": raw["send_return"].get("receiver_delay_us"),
                "returns_at_once_up_to_bytes": {"receiver_in_library": limit,
                                                "receiver_computing": idle_limit},
                "return_us": {
                    "receiver_in_library": raw["send_return"]["progressing"]["points"],
                    "receiver_computing": raw["send_return"]["computing"]["points"]},
            },
            "ping_pong_jump_bytes": limit_check["ping_pong_jump_bytes"],
            "ping_pong_half_round_trip_us": [[int(x), y] for x, y in ping_pong],
            "barrier_us_by_processes": [[int(q), t] for q, t in barriers],
            "barrier_back_to_back_us_by_processes": [[int(q), t] for q, t in
                                                     sorted(in_row.items())],
            "kernel_curves_ns_per_element": {
                k: {w: [[int(c), v] for c, v in curves[k][w]] for w in curves[k]}
                for k in curves},
            "one_pair": {k: float(f"{v:.6g}") for k, v in one_pair.items()},
            "exchange_us": [[int(x), y] for x, y in raw.get("exchange", [])],
            "relay_us": [[int(x), y] for x, y in raw.get("relay", [])],
            "relay_one_pair_us": [[int(x), y] for x, y in raw.get("relay_one_pair", [])],
            "relay_ring_us": [[int(x), y] for x, y in raw.get("relay_ring", [])],
            "late_receive_us": [[int(x), y] for x, y in raw.get("late_receive", [])],
            "posted_send_us": [[int(x), y] for x, y in raw.get("posted_send", [])],
            "idle_round_trip_us": [[int(x), y] for x, y in raw.get("idle_round_trip", [])],
            "bandwidth_GBps": {
                "eager": round(1e-3 / eager_g, 3), "rendezvous": round(1e-3 / rendezvous_g, 3),
                "one_pair_eager": round(1e-3 / one_pair["eager_us_per_byte"], 3),
                "one_pair_rendezvous": round(1e-3 / one_pair["rendezvous_us_per_byte"], 3)},
        },
    }
    problems = check_profile(profile)
    if problems:
        raise FitError("the fitted profile is not valid: " + problems[0])
    return profile


def fit_levels(raw: dict, mca_eager_limit: int | None = None, cluster: str | None = None,
               link: str | None = None, waiting: str | None = None, date: str | None = None,
               cores: str | None = None) -> dict:
    """The two-level profile of a job of several processes per host (raw with "levels"):
    the links as a process per host measured them (network, as in a profile of one process
    per host), the host's own processes among themselves under the same job (host.network),
    the kernels of every process of a host at once, and the barrier of the whole job."""
    levels = raw.get("levels")
    if not isinstance(levels, dict) or not all(isinstance(levels.get(k), dict)
                                               for k in ("link", "host")):
        raise FitError("raw measurements with levels need both \"link\" and \"host\"")
    profile = fit(levels["link"], mca_eager_limit, cluster, link, waiting, date, cores)
    host = fit(levels["host"], mca_eager_limit, cluster, link, waiting, date, cores)
    processes = int(positive(raw, "processes"))
    hosts = int(positive(raw, "hosts"))
    profile["measured"].update(processes=processes, hosts=hosts,
                               ranks_per_host=-(-processes // hosts))
    profile["levels"] = {
        "network": f"between hosts: the links, measured by one process on each of the "
                   f"{hosts} hosts while the others waited",
        "host.network": f"inside a host: its {host['measured']['processes']} processes "
                        "among themselves, every host at once, in the same job",
        "compute": "every process of a host at once",
        "barrier_us": f"the whole job's {processes} processes"}
    profile["host"] = {"network": host["network"],
                       "fit": {k: host["fit"][k] for k in ("eager", "rendezvous", "concurrent",
                                                          "eager_limit_check", "notes")},
                       "details": {k: host["details"][k] for k in (
                           "ping_pong_half_round_trip_us", "relay_us", "relay_one_pair_us",
                           "exchange_us", "one_pair", "small_round_trip_us")}}
    profile["compute"] = host["compute"]
    profile["fit"]["kernels_step"] = host["fit"]["kernels_step"]
    profile["fit"]["notes"] = profile["fit"]["notes"] + [
        "inside a host: " + note for note in host["fit"]["notes"]]
    profile["details"]["kernel_curves_ns_per_element"] = \
        host["details"]["kernel_curves_ns_per_element"]
    # The timed call closes with a barrier of every process: back to back across hosts.
    barriers = pairs(raw, "barrier")
    in_row = dict(pairs(raw, "barrier_back_to_back"))
    if float(processes) not in in_row:
        raise FitError(f"no barrier measured at the job's {processes} processes")
    profile["barrier_us"] = round(in_row[float(processes)], 4)
    profile["details"]["barrier_us_by_processes"] = [[int(q), t] for q, t in barriers]
    profile["details"]["barrier_back_to_back_us_by_processes"] = [
        [int(q), t] for q, t in sorted(in_row.items())]
    steps = raw.get("level_steps") or {}
    profile["details"]["level_steps_us"] = {
        k: [[int(x), y] for x, y in pairs(raw, "level_steps", k)] for k in steps}
    problems = check_profile(profile)
    if problems:
        raise FitError("the fitted profile is not valid: " + problems[0])
    return profile


def assumed_cluster(base: dict, latency_us: float, gbytes_per_second: float,
                    eager_limit_bytes: int = 65536) -> dict:
    """A profile for a cluster that was not measured: one process per host, links of
    the given latency and bandwidth, a rendezvous that costs one more round trip, and
    a barrier of one latency per dissemination round (log2 p rounds, so barrier_us is
    given at 2 processes). Overheads, gap and kernel rates are base's (the CPU and
    memory of the calibrated machine)."""
    per_byte = 1e-3 / gbytes_per_second
    network = dict(base["network"])
    network.update(latency_us=latency_us, eager_limit_bytes=eager_limit_bytes,
                   eager_us_per_byte=per_byte, rendezvous_us_per_byte=per_byte,
                   rendezvous_handshake_us=2 * latency_us)
    network["gap_us"] = max(network["gap_us"], network["send_overhead_us"])
    compute = json.loads(json.dumps(base["compute"]))
    profile = {
        "schema": SCHEMA,
        "measured": {"date": base["measured"]["date"], "mpi": base["measured"]["mpi"],
                     "processes": 2, "hosts": 2, "ranks_per_host": 1, "cluster": None,
                     "link": f"assumed: {latency_us:g} us latency, {gbytes_per_second:g} GB/s "
                             "per link, one process per host"},
        "network": network,
        "compute": compute,
        "barrier_us": round(latency_us + network["send_overhead_us"]
                            + network["recv_overhead_us"], 4),
        "fit": {"notes": ["assumed figures, not measured: network from the stated latency "
                          "and bandwidth; overheads, gap and kernel rates from the "
                          "calibration of " + base["measured"]["date"]]},
    }
    problems = check_profile(profile)
    if problems:
        raise FitError("the assumed profile is not valid: " + problems[0])
    return profile


def check_profile(profile: dict) -> list[str]:
    """Problems with a profile (empty when valid), by the readers' own validation."""
    with tempfile.NamedTemporaryFile("w", suffix=".json") as handle:
        json.dump(profile, handle)
        handle.flush()
        try:
            load_profile(handle.name)
        except PredictError as error:
            return [str(error).replace(f"profile {handle.name}: ", "")]
    return []


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--raw", action="append", help="raw measurements of gather_calibrate; "
                        "given more than once (one file a launch), each figure is the median "
                        "over the launches")
    parser.add_argument("--out", required=True, help="profile to write")
    parser.add_argument("--assume-cluster", metavar="LATENCY_US,GBPS",
                        help="instead of fitting, write the profile of an assumed cluster "
                        "with these links, on the CPU figures of --base")
    parser.add_argument("--base", help="calibrated profile for --assume-cluster")
    parser.add_argument("--mca-eager-limit", type=int, help="the library's eager limit "
                        "parameter for the transport in use, to cross-check the limit found")
    parser.add_argument("--cluster", help="test cluster name, if any")
    parser.add_argument("--link", help="the link profile of the cluster, if any")
    parser.add_argument("--cores", help="the cores the measurement ran on (taskset -c)")
    parser.add_argument("--pinned", metavar="LIST", help="the cores the processes were pinned "
                        "to, one each (scripts/pin-rank.sh), if they were")
    parser.add_argument("--map-by", choices=("node", "slot"),
                        help="how the processes were placed on the cluster's hosts")
    parser.add_argument("--waiting", choices=("busy-poll", "yield"),
                        help="how waiting processes waited during the measurement")
    args = parser.parse_args(argv)
    name = os.path.basename(sys.argv[0])
    if args.assume_cluster:
        try:
            latency, bandwidth = (float(v) for v in args.assume_cluster.split(","))
            with open(args.base or "") as handle:
                profile = assumed_cluster(json.load(handle), latency, bandwidth)
        except (OSError, ValueError, KeyError, FitError) as error:
            print(f"{name}: cannot make the assumed cluster's profile: {error}", file=sys.stderr)
            return 1
        return write(profile, args.out, name)
    if not args.raw:
        print(f"{name}: --raw RAW or --assume-cluster is required", file=sys.stderr)
        return 2
    raws = []
    for path in args.raw:
        try:
            with open(path) as handle:
                raws.append(json.load(handle))
        except (OSError, ValueError) as error:
            print(f"{name}: cannot read raw measurements {path}: {error}", file=sys.stderr)
            return 1
    try:
        if not all(isinstance(raw, dict) for raw in raws):
            raise FitError("raw measurements are not a JSON object")
        merged = merge(raws)
        profile = (fit_levels if "levels" in merged else fit)(
            merged, args.mca_eager_limit, args.cluster, args.link, args.waiting,
            cores=args.cores)
        profile["measured"]["map_by"] = args.map_by
        profile["measured"]["launches"] = len(raws)
        profile["measured"]["pinned"] = args.pinned
    except FitError as error:
        print(f"{name}: {error}", file=sys.stderr)
        return 1
    # A figure the fit could not take as measured is said where the user looks too.
    for note in profile["fit"]["notes"]:
        print(f"{name}: note: {note}", file=sys.stderr)
    return write(profile, args.out, name)


def write(profile: dict, path: str, name: str) -> int:
    try:
        with open(path, "w") as handle:
            json.dump(profile, handle, indent=2)
            handle.write("\n")
    except OSError as error:
        print(f"{name}: cannot write {path}: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
