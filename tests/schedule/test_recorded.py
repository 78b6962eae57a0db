"""Recorded schedules against the traced real runs.

One MPI job per process count runs every hand-written routine of the selection
table, both forms, pipe and pipe2, at several sizes (none, below p, divisible
by p and not, above the shared-memory eager limit) and, for reduce-scatter,
with unequal counts; every rank then records the same case with
recordSchedule. The recorded message events must be the traced calls, in
order: kind, peer, tag, element count and, for every wait, the request it
completes. The recording itself must make no MPI call, and must decline
exactly the process counts the routine is refused on.

The job runs on the process count GATHER_SCHEDULE_NP names (see test_schedules.py).
"""
import os
import unittest

from schedule import models, test_schedules
from schedule.test_schedules import Case

MESSAGE_CALLS = {"send", "recv", "isend", "irecv", "wait"}
# Above 4096 bytes Open MPI's shared memory stops sending eagerly.
LARGE = [600, 1537]


def sizes(p):
    return sorted({0, 1, max(p - 1, 0), 5, 13, 4 * p + 3} | set(LARGE))


def build_cases(p):
    cases = []
    for word, algorithm, variant in test_schedules.WORDS:
        if algorithm == "mpi":
            continue
        for operation in models.OPERATIONS:
            for blocking in (False, True):
                label = ("b_" if blocking else "") + f"{word}_{operation}"
                for n in sizes(p):
                    cases.append(Case(label, algorithm, operation, blocking, variant, n))
                if operation == "redscat":
                    for scale in (1, 150):
                        counts = [scale * test_schedules.UNEQUAL[q % len(test_schedules.UNEQUAL)]
                                  for q in range(p)]
                        cases.append(Case(label, algorithm, operation, blocking, variant,
                                          sum(counts) + 3, counts))
    return cases


def read_records(directory, p):
    """rank -> {case index: (recorded?, [event tuple])}."""
    records = {}
    for rank in range(p):
        cases = {}
        events = None
        with open(os.path.join(directory, f"record.{rank}")) as f:
            for line in f:
                parts = line.split()
                if parts[0] == "case":
                    events = []
                    cases[int(parts[1])] = (parts[2] == "recorded", events)
                else:
                    kind, peer, tag, request, count = parts
                    events.append((kind, int(peer), int(tag), int(request), int(count)))
        records[rank] = cases
    return records


def traced_messages(calls):
    """The traced point-to-point calls and waits as recorded events would
    show them (requests renumbered from 0 in the order they start), and the
    calls that are neither."""
    messages, others, ids = [], [], {}
    for c in calls:
        if c.name not in MESSAGE_CALLS:
            others.append(c.describe())
        elif c.name == "wait":
            messages.append(("wait", ids.get(c.fields.get("req"), "unknown")))
        elif c.name in ("isend", "irecv"):
            ids[c.fields.get("req")] = len(ids)
            messages.append((c.name, c.peer, c.tag, ids[c.fields.get("req")], c.count))
        else:
            messages.append((c.name, c.peer, c.tag, c.count))
    return messages, others


def recorded_messages(events):
    messages = []
    for kind, peer, tag, request, count in events:
        if kind == "wait":
            messages.append(("wait", request))
        elif kind in ("isend", "irecv"):
            messages.append((kind, peer, tag, request, count))
        elif kind in ("send", "recv"):
            messages.append((kind, peer, tag, count))
    return messages


def first_difference(traced, recorded):
    for index in range(max(len(traced), len(recorded))):
        want = traced[index] if index < len(traced) else None
        got = recorded[index] if index < len(recorded) else None
        if want != got:
            return (f"message {index + 1} of {len(traced)} traced / {len(recorded)} recorded: "
                    f"traced {want}, recorded {got}")
    return None


def check_case(p, index, status, real, recording, records):
    """The failures of case index: real and recording are its two windows."""
    if status is None:
        return ["the job never reached this case"]
    failures = []
    for rank in range(p):
        recorded, events = records[rank].get(index, (None, []))
        if recorded is None:
            failures.append(f"rank {rank}: no recording")
            continue
        made = [c.describe() for c in recording.get(rank, [])]
        if made:
            failures.append(f"rank {rank}: the recording made MPI calls: {made}")
        if status == "refused":
            if recorded:
                failures.append(f"rank {rank}: recorded on {p} processes, which the routine "
                                "is refused on")
            continue
        if not recorded:
            failures.append(f"rank {rank}: not recorded, though the routine ran")
            continue
        traced, others = traced_messages(real.get(rank, []))
        if others:
            failures.append(f"rank {rank}: traced calls outside the messages: {others}")
        difference = first_difference(traced, recorded_messages(events))
        if difference:
            failures.append(f"rank {rank}: {difference}")
    return failures


class Recorded(test_schedules.OneJob):
    cases_for = staticmethod(build_cases)

    @classmethod
    def runner_args(cls, directory):
        cls.record_dir = os.path.join(directory, "records")
        os.mkdir(cls.record_dir)
        return [cls.record_dir]

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.records = read_records(cls.record_dir, cls.p) if cls.done.returncode == 0 else {}

    def test_job_ran_every_case(self):
        self.assertEqual(self.done.returncode, 0, msg=self.done.stdout[-2000:] + self.done.stderr)
        self.assertEqual(len(self.statuses), len(self.cases))
        # Each case: the real call's window, then the recording's.
        self.assertEqual(len(self.windows), 2 * len(self.cases))

    def test_recorded_messages_are_the_traced_calls(self):
        self.assertEqual(self.done.returncode, 0, msg=self.done.stderr)
        for index, case in enumerate(self.cases):
            with self.subTest(routine=case.name, n=case.n, counts=case.counts):
                failures = check_case(self.p, index, self.statuses.get(index),
                                      self.windows[2 * index], self.windows[2 * index + 1],
                                      self.records)
                self.assertEqual(failures, [], msg="\n".join(failures))


if __name__ == "__main__":
    unittest.main()
