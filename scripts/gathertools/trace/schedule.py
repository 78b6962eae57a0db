#!/usr/bin/env python3
"""Reads the per-rank files of the message tracer and prints the schedule.

The tracer (libgather_trace.so) writes one line per MPI call to
DIR/trace.<rank>: "<segment> <call> key=value ...", the segment being the
number of MPI_Barrier calls on MPI_COMM_WORLD made before the call.

Windows: by default the calls between the last two barriers of the run, which
is the last timed call of the gather program (it brackets every timed call by
two barriers; verification, when requested, comes earlier). Test programs mark
windows with MPI_Pcontrol(1) ... MPI_Pcontrol(0) instead.

Steps: a message is placed in the round in which it can complete when every
send waits for its receive. A rank takes part in one round per blocking call,
or per group of non-blocking posts together with the waits that complete
them, so the rounds show the order the schedule forces on the ranks.

Python 3 standard library only.
"""
import argparse
import os
import re
import sys
from collections import defaultdict
from dataclasses import dataclass, field
from typing import Any, Optional, Sequence, TextIO

BLOCKING_SENDS = {"send", "ssend", "bsend", "rsend"}
NONBLOCKING_SENDS = {"isend", "issend", "ibsend", "irsend"}
SENDS = BLOCKING_SENDS | NONBLOCKING_SENDS
RECEIVES = {"recv", "irecv"}
POINT_TO_POINT = SENDS | RECEIVES
NONBLOCKING = NONBLOCKING_SENDS | {"irecv"}


@dataclass
class Call:
    rank: int
    index: int  # position in the rank's file
    segment: int
    name: str
    fields: dict

    def int_field(self, key: str) -> Any:
        value: Any = self.fields.get(key)
        try:
            return int(value)
        except (TypeError, ValueError):
            return value

    @property
    def peer(self) -> Any:
        return self.int_field("peer")

    @property
    def tag(self) -> Any:
        return self.int_field("tag")

    @property
    def count(self) -> Any:
        return self.int_field("count")

    def describe(self) -> str:
        extra = " ".join(f"{k}={v}" for k, v in self.fields.items()
                         if not k.startswith("buf") and k != "req")
        return f"{self.name} {extra}".strip()


@dataclass
class Trace:
    size: int
    calls: dict  # rank -> [Call]


class TraceError(Exception):
    pass


_LINE = re.compile(r"^(\d+) (\S+)(.*)$")


def read_traces(directory: str) -> Trace:
    """Reads DIR/trace.<rank> for every rank of the job."""
    calls: dict[int, list[Call]] = {}
    size: Optional[int] = None
    for name in os.listdir(directory):
        match = re.fullmatch(r"trace\.(\d+)", name)
        if not match:
            continue
        rank = int(match.group(1))
        rank_calls = []
        with open(os.path.join(directory, name)) as f:
            for index, line in enumerate(f):
                line = line.rstrip("\n")
                if line.startswith("#"):
                    header = dict(kv.split("=", 1) for kv in line.split()[1:] if "=" in kv)
                    if "size" in header:
                        size = int(header["size"])
                    continue
                parsed = _LINE.match(line)
                if not parsed:
                    continue  # a line cut short by a killed process
                fields = dict(kv.split("=", 1) for kv in parsed.group(3).split() if "=" in kv)
                rank_calls.append(Call(rank, index, int(parsed.group(1)), parsed.group(2), fields))
        calls[rank] = rank_calls
    if not calls:
        raise TraceError(f"no trace files in {directory}")
    size = size if size is not None else max(calls) + 1
    for rank in range(size):
        calls.setdefault(rank, [])
    return Trace(size, calls)


def world_barriers(calls: Sequence[Call]) -> list[Call]:
    return [c for c in calls if c.name == "barrier" and c.fields.get("comm") == "world"]


def last_timed_call(trace: Trace, drop_driver_clock: bool = True) -> dict[int, list[Call]]:
    """Calls of every rank between the last two barriers on MPI_COMM_WORLD.

    The driver reads the clock (MPI_Wtime) on rank 0 right after the first
    barrier of a timed call; that read is the driver's and is left out.
    """
    window: dict[int, list[Call]] = {}
    for rank, calls in trace.calls.items():
        barriers = world_barriers(calls)
        if len(barriers) < 2:
            raise TraceError(f"rank {rank} made {len(barriers)} barrier calls; a timed call "
                             "lies between two")
        segment = barriers[-1].segment
        inside = [c for c in calls if c.segment == segment and c is not barriers[-1]]
        if drop_driver_clock and rank == 0 and inside and inside[0].name == "wtime":
            inside = inside[1:]
        window[rank] = inside
    return window


def pcontrol_windows(trace: Trace) -> list[dict[int, list[Call]]]:
    """The windows each rank marked with MPI_Pcontrol(1) ... MPI_Pcontrol(0), in order."""
    per_rank: dict[int, list[list[Call]]] = {}
    for rank, calls in trace.calls.items():
        windows: list[list[Call]] = []
        current: Optional[list[Call]] = None
        for c in calls:
            if c.name == "pcontrol":
                if c.fields.get("level") == "1":
                    current = []
                elif c.fields.get("level") == "0" and current is not None:
                    windows.append(current)
                    current = None
            elif current is not None:
                current.append(c)
        if current is not None:
            windows.append(current)  # never closed: the job ended inside it
        per_rank[rank] = windows
    count = max((len(w) for w in per_rank.values()), default=0)
    return [{rank: (w[i] if i < len(w) else []) for rank, w in per_rank.items()}
            for i in range(count)]


@dataclass
class Phase:
    """Posts that are in flight together: one blocking call, or non-blocking
    posts up to the wait that completes the last of them."""
    rank: int
    ops: list = field(default_factory=list)  # point-to-point Calls in call order
    waits: list = field(default_factory=list)  # wait Calls


@dataclass
class RankSchedule:
    rank: int
    phases: list
    others: list  # calls that are neither point-to-point nor waits
    problems: list


def _byte_range(call: Call) -> Optional[tuple[int, int]]:
    try:
        start = int(call.fields.get("buf", "0"), 16)
        length = int(call.fields.get("bufbytes", "0"))
    except ValueError:
        return None
    return (start, start + length) if length > 0 else None


def rank_schedule(rank: int, calls: Sequence[Call]) -> RankSchedule:
    """Groups one rank's calls into phases and notes what breaks the rules of
    non-blocking messages: waits on unknown requests, requests left pending,
    and a receive buffer that overlaps another buffer in flight."""
    phases: list[Phase] = []
    others: list[Call] = []
    problems: list[str] = []
    pending: dict[Any, Call] = {}  # request id -> Call
    current: Any = None  # the Phase of the non-blocking posts in flight
    for c in calls:
        if c.name in POINT_TO_POINT:
            if c.name in NONBLOCKING:
                if current is None:
                    current = Phase(rank)
                mine = _byte_range(c)
                for other in pending.values():
                    theirs = _byte_range(other)
                    if (mine and theirs and (c.name == "irecv" or other.name == "irecv")
                            and mine[0] < theirs[1] and theirs[0] < mine[1]):
                        problems.append(f"rank {rank}: buffer of {c.describe()} overlaps the "
                                        f"buffer of {other.describe()}, still in flight")
                current.ops.append(c)
                pending[c.fields.get("req")] = c
            elif current is not None:
                problems.append(f"rank {rank}: blocking {c.describe()} while non-blocking "
                                "requests are in flight")
                current.ops.append(c)
            else:
                phases.append(Phase(rank, [c]))
        elif c.name == "wait":
            request = c.fields.get("req")
            if request not in pending:
                problems.append(f"rank {rank}: wait on request {request}, which is not in flight")
                continue
            del pending[request]
            current.waits.append(c)
            if not pending:
                phases.append(current)
                current = None
        else:
            others.append(c)
    if pending:
        problems.append(f"rank {rank}: requests never completed: "
                        + ", ".join(p.describe() for p in pending.values()))
        phases.append(current)
    return RankSchedule(rank, phases, others, problems)


@dataclass
class Message:
    sender: int
    receiver: int
    tag: object
    send: Call
    recv: Optional[Call] = None
    step: Optional[int] = None

    @property
    def elements(self) -> Any:
        return self.send.count


def match_messages(schedules: dict[int, RankSchedule]) -> tuple[list[Message], list[Call]]:
    """Pairs sends with receives in MPI's order (same sender, receiver and tag,
    first come first matched). Returns the messages and the unmatched receives."""
    sends: defaultdict[tuple, list[Message]] = defaultdict(list)
    messages: list[Message] = []
    for s in schedules.values():
        for phase in s.phases:
            for op in phase.ops:
                if op.name in SENDS:
                    m = Message(s.rank, op.peer, op.tag, op)
                    sends[(s.rank, op.peer, op.tag)].append(m)
                    messages.append(m)
    unmatched: list[Call] = []
    for s in schedules.values():
        for phase in s.phases:
            for op in phase.ops:
                if op.name in RECEIVES:
                    queue = sends.get((op.peer, s.rank, op.tag))
                    if queue:
                        queue.pop(0).recv = op
                    else:
                        unmatched.append(op)
    return messages, unmatched


def assign_steps(schedules: dict[int, RankSchedule], messages: Sequence[Message]) -> bool:
    """Rounds of the synchronous execution (see the module text). Returns
    False when the phases wait on each other in a cycle: then the schedule
    can only complete if the library buffers sends."""
    node_of: dict[int, tuple[int, int]] = {}  # id(Call) -> (rank, phase index)
    for s in schedules.values():
        for i, phase in enumerate(s.phases):
            for op in phase.ops:
                node_of[id(op)] = (s.rank, i)
    parent: dict[tuple[int, int], tuple[int, int]] = {}

    def find(x):
        parent.setdefault(x, x)
        while parent[x] != x:
            parent[x] = parent[parent[x]]
            x = parent[x]
        return x

    for m in messages:
        if m.recv is not None:
            a, b = find(node_of[id(m.send)]), find(node_of[id(m.recv)])
            if a != b:
                parent[a] = b
    for s in schedules.values():
        for i in range(len(s.phases)):
            find((s.rank, i))
    # A group may hold at most one phase of each rank.
    members: defaultdict[tuple[int, int], list] = defaultdict(list)
    for node in list(parent):
        members[find(node)].append(node)
    for group in members.values():
        if len({rank for rank, _ in group}) != len(group):
            return False
    successors: defaultdict[tuple[int, int], set] = defaultdict(set)
    indegree: defaultdict[tuple[int, int], int] = defaultdict(int)
    for s in schedules.values():
        for i in range(1, len(s.phases)):
            a, b = find((s.rank, i - 1)), find((s.rank, i))
            if b not in successors[a]:
                successors[a].add(b)
                indegree[b] += 1
    groups = list(members)
    step = {g: 1 for g in groups}
    ready = [g for g in groups if indegree[g] == 0]
    done = 0
    while ready:
        g = ready.pop()
        done += 1
        for h in successors[g]:
            step[h] = max(step[h], step[g] + 1)
            indegree[h] -= 1
            if indegree[h] == 0:
                ready.append(h)
    if done != len(groups):
        return False
    for m in messages:
        m.step = step[find(node_of[id(m.send)])]
    return True


def analyse(window: dict[int, list[Call]]
            ) -> tuple[dict[int, RankSchedule], list[Message], list[Call], bool]:
    schedules = {rank: rank_schedule(rank, calls) for rank, calls in window.items()}
    messages, unmatched = match_messages(schedules)
    ordered = assign_steps(schedules, messages)
    return schedules, messages, unmatched, ordered


def format_schedule(size: int, window: dict[int, list[Call]], title: Optional[str] = None,
                    out: TextIO = sys.stdout) -> bool:
    schedules, messages, unmatched, ordered = analyse(window)
    write = out.write
    if title:
        write(f"Schedule of {title} on {size} processes\n")
    write("Step = round in which a message completes when every send waits for its receive;\n"
          "kinds: send/recv are blocking calls, isend/irecv non-blocking posts.\n\n")
    if not messages:
        write("No point-to-point messages.\n")
    else:
        rows: list[tuple] = []
        for m in messages:
            step = m.step if ordered and m.recv is not None else "-"
            kinds = f"{m.send.name} -> {m.recv.name if m.recv else 'nothing'}"
            rows.append((step, m.sender, m.receiver, m.tag, m.elements, kinds, m.send.index))
        if ordered:
            rows.sort(key=lambda r: (r[0] if isinstance(r[0], int) else 10**9, r[1], r[6]))
        header: tuple[str, ...] = ("Step", "From", "To", "Tag", "Elements", "Calls")
        table = [header] + [tuple(str(x) for x in r[:6]) for r in rows]
        widths = [max(len(r[i]) for r in table) for i in range(len(header))]
        last_step: Optional[str] = None
        for i, r in enumerate(table):
            if i > 1 and r[0] != last_step:
                write("\n")
            last_step = r[0]
            write("  ".join(cell.rjust(widths[j]) if j < 5 else cell
                            for j, cell in enumerate(r)).rstrip() + "\n")
        if not ordered:
            write("\nThe ranks wait on each other in a cycle: this schedule completes only when "
                  "the library buffers sends.\n")
    for op in unmatched:
        write(f"Unmatched: rank {op.rank} {op.describe()}\n")
    write("\nPer rank, in call order:\n")
    for rank in range(size):
        steps = []
        for phase in schedules[rank].phases:
            parts = []
            for op in phase.ops:
                arrow = "to" if op.name in SENDS else "from"
                parts.append(f"{op.name} {arrow} {op.peer} (tag {op.tag}, {op.count})")
            if phase.waits:
                parts.append(f"{len(phase.waits)} wait" + ("s" if len(phase.waits) > 1 else ""))
            steps.append(", ".join(parts))
        write(f"  rank {rank}: " + ("; ".join(steps) if steps else "no messages") + "\n")
    others = [(rank, c) for rank in range(size) for c in schedules[rank].others]
    if others:
        write("\nOther MPI calls inside the window:\n")
        for rank, c in others:
            write(f"  rank {rank}: {c.describe()}\n")
    problems = [p for rank in range(size) for p in schedules[rank].problems]
    if problems:
        write("\nProblems:\n")
        for p in problems:
            write(f"  {p}\n")
    write("\nMessages and elements moved:\n")
    header = ("Rank", "Sent", "Elements sent", "Received", "Elements received")
    rows = []
    totals = [0, 0, 0, 0]
    for rank in range(size):
        sent = [m for m in messages if m.sender == rank]
        received = [m for m in messages if m.receiver == rank and m.recv is not None]
        figures = [len(sent), sum(m.elements for m in sent), len(received),
                   sum(m.elements for m in received)]
        totals = [a + b for a, b in zip(totals, figures)]
        rows.append((str(rank),) + tuple(str(x) for x in figures))
    rows.append(("Total",) + tuple(str(x) for x in totals))
    table = [header] + rows
    widths = [max(len(r[i]) for r in table) for i in range(len(header))]
    for r in table:
        write("  " + "  ".join(cell.rjust(widths[j]) for j, cell in enumerate(r)) + "\n")
    return not problems and not unmatched


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("directory", help="directory with the trace.<rank> files")
    parser.add_argument("--title", help="what was traced, for the first line")
    parser.add_argument("--pcontrol", type=int, metavar="K",
                        help="show the K-th window marked with MPI_Pcontrol (from 1) instead "
                             "of the last timed call")
    args = parser.parse_args(argv)
    try:
        trace = read_traces(args.directory)
        if args.pcontrol:
            windows = pcontrol_windows(trace)
            if not 1 <= args.pcontrol <= len(windows):
                raise TraceError(f"the trace has {len(windows)} marked windows")
            window = windows[args.pcontrol - 1]
        else:
            window = last_timed_call(trace)
    except TraceError as error:
        print(f"gather_trace: {error}", file=sys.stderr)
        return 1
    format_schedule(trace.size, window, args.title)
    return 0


if __name__ == "__main__":
    sys.exit(main())
