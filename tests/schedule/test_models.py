"""The schedule models reproduce the worked schedules (no MPI job)."""
import unittest
from collections import Counter

from schedule import models
from schedule.worked_schedules import WORKED


def model_ops(w):
    return models.expected_schedule(w.algorithm, w.operation, w.blocking, w.p, w.n,
                                    counts=w.counts, pipe_variant=w.pipe_variant)


def as_messages(rank, op):
    kind, peer, tag, count = op
    if kind in ("send", "isend"):
        return ("send", (rank, peer, tag, count))
    return ("recv", (peer, rank, tag, count))


class WorkedSchedules(unittest.TestCase):
    def test_models_send_and_receive_the_worked_messages(self):
        for w in WORKED:
            name = models.routine_name(w.algorithm, w.operation, w.blocking, w.pipe_variant)
            with self.subTest(routine=name, p=w.p, n=w.n):
                schedule = model_ops(w)
                table = Counter(m for step in w.steps for m in step)
                sent = Counter(as_messages(r, op)[1] for r in range(w.p)
                               for phase in schedule[r] for op in phase
                               if op[0] in ("send", "isend"))
                received = Counter(as_messages(r, op)[1] for r in range(w.p)
                                   for phase in schedule[r] for op in phase
                                   if op[0] in ("recv", "irecv"))
                self.assertEqual(sent, table)
                self.assertEqual(received, table)

    def test_every_rank_acts_in_the_order_of_the_steps(self):
        for w in WORKED:
            name = models.routine_name(w.algorithm, w.operation, w.blocking, w.pipe_variant)
            with self.subTest(routine=name, p=w.p, n=w.n):
                schedule = model_ops(w)
                for r in range(w.p):
                    # Steps at which this rank's sends and receives appear in the table.
                    where = {}
                    for index, step in enumerate(w.steps):
                        for m in step:
                            if m[0] == r:
                                where.setdefault(("send", m), []).append(index)
                            if m[1] == r:
                                where.setdefault(("recv", m), []).append(index)
                    seen = Counter()
                    order = []
                    for phase in schedule[r]:
                        for op in phase:
                            key = as_messages(r, op)
                            order.append(where[key][seen[key]])
                            seen[key] += 1
                    self.assertEqual(order, sorted(order), msg=f"rank {r}: {schedule[r]}")

    def test_forms_use_their_own_calls(self):
        for w in WORKED:
            kinds = {op[0] for phases in model_ops(w) for phase in phases for op in phase}
            expected = {"send", "recv"} if w.blocking else {"isend", "irecv"}
            self.assertLessEqual(kinds, expected, msg=w)


class BlockingOrder(unittest.TestCase):
    def first_kinds(self, algorithm, operation, p, n=4):
        schedule = models.expected_schedule(algorithm, operation, True, p, n)
        return [phases[0][0][0] for phases in schedule]

    def test_rings_receive_first_only_at_process_zero(self):
        for algorithm, operation in [("ring", "gather"), ("ring", "reduce"), ("ring", "redscat"),
                                     ("buck", "gather"), ("buck", "reduce"),
                                     ("buck", "redscat")]:
            for p in (2, 3, 5):
                with self.subTest(routine=f"b_{algorithm}_{operation}", p=p):
                    self.assertEqual(self.first_kinds(algorithm, operation, p),
                                     ["recv"] + ["send"] * (p - 1))

    def test_lower_member_of_a_pair_sends_first(self):
        for algorithm, operation in [("bidir", "gather"), ("bidir", "reduce"),
                                     ("bidir", "redscat"), ("rec", "gather"), ("rec", "reduce"),
                                     ("rec", "redscat")]:
            schedule = models.expected_schedule(algorithm, operation, True, 8, 16)
            with self.subTest(routine=f"b_{algorithm}_{operation}"):
                for r, phases in enumerate(schedule):
                    for first, second in zip(phases[::2], phases[1::2]):
                        partner = first[0][1]
                        self.assertEqual(partner, second[0][1])
                        lower = r < partner
                        self.assertEqual(first[0][0], "send" if lower else "recv")

    def test_trees_and_chains_send_only_after_their_receives(self):
        # In each pass a process passes data on only after it has all it needs.
        schedule = models.expected_schedule("fan", "reduce", True, 8, 2)
        self.assertEqual([op[0][0] for op in schedule[4]], ["recv", "recv", "send", "recv",
                                                            "send", "send"])
        schedule = models.expected_schedule("pipe", "reduce", True, 4, 2)
        self.assertEqual([op[0] for phase in schedule[1] for op in phase],
                         ["recv", "send", "recv", "send"])


class SingleProcess(unittest.TestCase):
    def test_no_routine_sends_a_message_on_one_process(self):
        # MPICH hangs on a blocking send to oneself before the receive.
        for (algorithm, operation) in models.MODELS:
            for blocking in (False, True):
                for variant in (1, 0):
                    if not models.admits(algorithm, operation, blocking, variant, 1):
                        continue
                    with self.subTest(routine=models.routine_name(algorithm, operation,
                                                                  blocking, variant)):
                        self.assertEqual(models.expected_schedule(
                            algorithm, operation, blocking, 1, 7, pipe_variant=variant), [[]])


if __name__ == "__main__":
    unittest.main(verbosity=2)
