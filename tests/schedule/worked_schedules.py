"""The worked schedules of the algorithms, as data: for each, the messages of
every step in order, (sender, receiver, tag, elements). test_models.py checks
the models against them, so that the models the traced runs are compared
with are known to reproduce these tables.
"""
from dataclasses import dataclass


@dataclass
class Worked:
    algorithm: str
    operation: str
    p: int
    n: int
    steps: list  # [[(sender, receiver, tag, elements), ...], ...]
    blocking: bool = False
    counts: list = None
    pipe_variant: int = 1


def ring_steps(p, n, tags):
    return [[(r, (r + 1) % p, tag, n) for r in range(p)] for tag in tags]


def pairs(pairs_of_step, tag, count):
    step = []
    for low, high in pairs_of_step:
        step += [(low, high, tag, count), (high, low, tag, count)]
    return step


def rows(step_rows, tag=0):
    """Per-process rows (process, partner, sent elements)."""
    return [(r, partner, tag, sent) for r, partner, sent in step_rows]


WORKED = [
    # Ring all-gather: tags 1 .. p - 1, whole blocks.
    Worked("ring", "gather", 4, 3, ring_steps(4, 3, [1, 2, 3])),
    Worked("ring", "gather", 4, 3, ring_steps(4, 3, [1, 2, 3]), blocking=True),
    Worked("ring", "gather", 5, 2, ring_steps(5, 2, [1, 2, 3, 4])),
    Worked("ring", "gather", 2, 3, ring_steps(2, 3, [1])),
    # Fan-in/fan-out all-gather, four processes and n = 2, five and n = 1.
    Worked("fan", "gather", 4, 2, [
        [(1, 0, 0, 2), (3, 2, 0, 2)],
        [(2, 0, 1, 4)],
        [(0, 2, 2, 8)],
        [(0, 1, 2, 8), (2, 3, 2, 8)],
    ]),
    Worked("fan", "gather", 5, 1, [
        [(1, 0, 0, 1), (3, 2, 0, 1)],
        [(2, 0, 1, 2)],
        [(4, 0, 2, 4)],
        [(0, 4, 3, 5)],
        [(0, 2, 3, 5)],
        [(0, 1, 3, 5), (2, 3, 3, 5)],
    ]),
    Worked("fan", "gather", 2, 3, [[(1, 0, 0, 3)], [(0, 1, 1, 6)]], blocking=True),
    # Bidirectional-exchange all-gather.
    Worked("bidir", "gather", 4, 3, [
        pairs([(0, 1), (2, 3)], 0, 3),
        pairs([(0, 2), (1, 3)], 1, 6),
    ]),
    Worked("bidir", "gather", 8, 1, [
        pairs([(0, 1), (2, 3), (4, 5), (6, 7)], 0, 1),
        pairs([(0, 2), (1, 3), (4, 6), (5, 7)], 1, 2),
        pairs([(0, 4), (1, 5), (2, 6), (3, 7)], 2, 4),
    ]),
    # Recursive-halving all-gather, four processes and n = 5 (sub-blocks 2, 1, 1, 1).
    Worked("rec", "gather", 4, 5, [
        rows([(0, 1, 3), (1, 0, 2), (2, 3, 3), (3, 2, 2)]),
        rows([(0, 2, 2), (1, 3, 4), (2, 0, 2), (3, 1, 2)]),
        rows([(0, 2, 4), (1, 3, 4), (2, 0, 4), (3, 1, 8)]),
        rows([(0, 1, 8), (1, 0, 12), (2, 3, 8), (3, 2, 12)]),
    ]),
    # Two processes: sub-block 0 (n = 3: 2 elements) then sub-block 1 of both blocks.
    Worked("rec", "gather", 2, 3, [
        rows([(0, 1, 2), (1, 0, 1)]),
        rows([(0, 1, 2), (1, 0, 4)]),
    ]),
    # Bucket all-gather, four processes and n = 4: 1, 2, 3, 3, 3, 3 blocks per message.
    Worked("buck", "gather", 4, 4,
           [[(r, (r + 1) % 4, i, m) for r in range(4)] for i, m in enumerate([1, 2, 3, 3, 3, 3])]),
    # Three processes and n = 5 (sub-blocks 2, 2, 1): process 0 sends 2, 2, 4, 4, receives 1, 4, 4, 2.
    Worked("buck", "gather", 3, 5, [
        [(0, 1, 0, 2), (1, 2, 0, 2), (2, 0, 0, 1)],
        [(0, 1, 1, 2), (1, 2, 1, 4), (2, 0, 1, 4)],
        [(0, 1, 2, 4), (1, 2, 2, 2), (2, 0, 2, 4)],
        [(0, 1, 3, 4), (1, 2, 3, 4), (2, 0, 3, 2)],
    ]),
    # Pipelined all-gather: linear distribution, owners in rank order.
    Worked("pipe", "gather", 4, 2,
           [[(i, j, 0, 2)] for i in range(4) for j in range(4) if j != i], blocking=True),
    # Tree distribution, four processes.
    Worked("pipe", "gather", 4, 2, [
        [(0, 2, 0, 2)], [(0, 1, 0, 2), (2, 3, 0, 2)],
        [(1, 3, 0, 2)], [(1, 2, 0, 2), (3, 0, 0, 2)],
        [(2, 0, 0, 2)], [(2, 3, 0, 2), (0, 1, 0, 2)],
        [(3, 1, 0, 2)], [(3, 0, 0, 2), (1, 2, 0, 2)],
    ], pipe_variant=0),
    # Eight processes, block 0: 0 to 4; 0 to 2, 4 to 6; 0 to 1, 2 to 3, 4 to 5, 6 to 7
    # (the other owners shifted by their rank).
    Worked("pipe", "gather", 8, 1, [
        step for i in range(8) for step in (
            [(i, (i + 4) % 8, 0, 1)],
            [(i, (i + 2) % 8, 0, 1), ((i + 4) % 8, (i + 6) % 8, 0, 1)],
            [((i + 2 * j) % 8, (i + 2 * j + 1) % 8, 0, 1) for j in range(4)],
        )
    ], pipe_variant=0),

    # Ring all-reduce: tags 0, 0, 2, 3, ...
    Worked("ring", "reduce", 4, 6, ring_steps(4, 6, [0, 0, 2])),
    Worked("ring", "reduce", 5, 6, ring_steps(5, 6, [0, 0, 2, 3]), blocking=True),
    Worked("ring", "reduce", 2, 6, ring_steps(2, 6, [0])),
    # Fan-in/fan-out all-reduce.
    Worked("fan", "reduce", 4, 3, [
        [(1, 0, 0, 3), (3, 2, 0, 3)], [(2, 0, 0, 3)],
        [(0, 2, 0, 3)], [(0, 1, 0, 3), (2, 3, 0, 3)],
    ]),
    Worked("fan", "reduce", 5, 3, [
        [(1, 0, 0, 3), (3, 2, 0, 3)], [(2, 0, 0, 3)], [(4, 0, 0, 3)],
        [(0, 4, 0, 3)], [(0, 2, 0, 3)], [(0, 1, 0, 3), (2, 3, 0, 3)],
    ], blocking=True),
    # Three processes: 0 receives from 1 then 2, sends the total to 2 then 1.
    Worked("fan", "reduce", 3, 3, [
        [(1, 0, 0, 3)], [(2, 0, 0, 3)], [(0, 2, 0, 3)], [(0, 1, 0, 3)],
    ]),
    # Six processes: 4 receives from 5 only, sends to 0, gets the total and passes it to 5.
    Worked("fan", "reduce", 6, 3, [
        [(1, 0, 0, 3), (3, 2, 0, 3), (5, 4, 0, 3)], [(2, 0, 0, 3)], [(4, 0, 0, 3)],
        [(0, 4, 0, 3)], [(0, 2, 0, 3), (4, 5, 0, 3)], [(0, 1, 0, 3), (2, 3, 0, 3)],
    ]),
    # Bidirectional-exchange all-reduce.
    Worked("bidir", "reduce", 4, 5, [
        pairs([(0, 1), (2, 3)], 0, 5), pairs([(0, 2), (1, 3)], 1, 5),
    ], blocking=True),
    # Recursive-halving all-reduce, four processes and n = 10 (blocks 3, 3, 2, 2).
    Worked("rec", "reduce", 4, 10, [
        rows([(0, 1, 6), (2, 3, 6), (1, 0, 4), (3, 2, 4)]),
        rows([(0, 2, 2), (1, 3, 3), (2, 0, 2), (3, 1, 3)]),
        rows([(0, 2, 2), (1, 3, 3), (2, 0, 2), (3, 1, 3)]),
        rows([(0, 1, 4), (2, 3, 4), (1, 0, 6), (3, 2, 6)]),
    ]),
    # Bucket all-reduce, four processes and n = 10: step i sends block r - i and
    # receives block r - i - 1 (counts 3, 3, 2, 2); non-blocking tags 0 .. 5.
    Worked("buck", "reduce", 4, 10,
           [[(r, (r + 1) % 4, i, [3, 3, 2, 2][(r - i) % 4]) for r in range(4)]
            for i in range(6)]),
    Worked("buck", "reduce", 4, 10,
           [[(r, (r + 1) % 4, 0, [3, 3, 2, 2][(r - i) % 4]) for r in range(4)]
            for i in range(6)], blocking=True),
    # Pipelined all-reduce: reduction along the chain, then the total from the last process.
    Worked("pipe", "reduce", 4, 3, [
        [(0, 1, 0, 3)], [(1, 2, 0, 3)], [(2, 3, 0, 3)],
        [(3, 0, 0, 3)], [(0, 1, 0, 3)], [(1, 2, 0, 3)],
    ]),
    Worked("pipe", "reduce", 5, 3, [
        [(0, 1, 0, 3)], [(1, 2, 0, 3)], [(2, 3, 0, 3)], [(3, 4, 0, 3)],
        [(4, 0, 0, 3)], [(0, 1, 0, 3)], [(1, 2, 0, 3)], [(2, 3, 0, 3)],
    ], blocking=True, pipe_variant=0),

    # Ring reduce-scatter: whole vectors, tags 0, 0, 2, 3.
    Worked("ring", "redscat", 4, 8, ring_steps(4, 8, [0, 0, 2])),
    Worked("ring", "redscat", 5, 10, ring_steps(5, 10, [0, 0, 2, 3]), blocking=True),
    # Fan-in/fan-out reduce-scatter, every count 2.
    Worked("fan", "redscat", 4, 8, [
        [(1, 0, 0, 8), (3, 2, 0, 8)], [(2, 0, 0, 8)],
        [(0, 2, 0, 4)], [(0, 1, 0, 2), (2, 3, 0, 2)],
    ]),
    Worked("fan", "redscat", 5, 10, [
        [(1, 0, 0, 10), (3, 2, 0, 10)], [(2, 0, 0, 10)], [(4, 0, 0, 10)],
        [(0, 4, 0, 2)], [(0, 2, 0, 4)], [(0, 1, 0, 2), (2, 3, 0, 2)],
    ]),
    # Three processes: block 2 alone to process 2 (the run is cut at p), then block 1.
    Worked("fan", "redscat", 3, 6, [
        [(1, 0, 0, 6)], [(2, 0, 0, 6)], [(0, 2, 0, 2)], [(0, 1, 0, 2)],
    ], blocking=True),
    # Six processes: 4 gets blocks 4 and 5 from 0 and passes block 5 on.
    Worked("fan", "redscat", 6, 12, [
        [(1, 0, 0, 12), (3, 2, 0, 12), (5, 4, 0, 12)], [(2, 0, 0, 12)], [(4, 0, 0, 12)],
        [(0, 4, 0, 4)], [(0, 2, 0, 4), (4, 5, 0, 2)], [(0, 1, 0, 2), (2, 3, 0, 2)],
    ]),
    # Bidirectional-exchange reduce-scatter: every message all 8 elements.
    Worked("bidir", "redscat", 4, 8, [
        pairs([(0, 1), (2, 3)], 0, 8), pairs([(0, 2), (1, 3)], 1, 8),
    ]),
    # Recursive-halving reduce-scatter, four processes and n = 8.
    Worked("rec", "redscat", 4, 8, [
        rows([(0, 2, 4), (1, 3, 4), (2, 0, 4), (3, 1, 4)]),
        rows([(0, 1, 2), (1, 0, 2), (2, 3, 2), (3, 2, 2)]),
    ]),
    # Eight processes with counts 1, 2, 3, 1, 2, 1, 3, 3: process 0 sends 9 to 4 and gets 7;
    # then halves of blocks 0-3 and 4-7, then single blocks.
    Worked("rec", "redscat", 8, 16, [
        rows([(r, r ^ 4, 7 if r & 4 else 9) for r in range(8)]),
        rows([(0, 2, 4), (1, 3, 4), (2, 0, 3), (3, 1, 3),
              (4, 6, 6), (5, 7, 6), (6, 4, 3), (7, 5, 3)]),
        rows([(0, 1, 2), (1, 0, 1), (2, 3, 1), (3, 2, 3),
              (4, 5, 1), (5, 4, 2), (6, 7, 3), (7, 6, 3)]),
    ], counts=[1, 2, 3, 1, 2, 1, 3, 3]),
    # Bucket reduce-scatter: step i sends block r - 1 - i, tags 0 .. p - 2.
    Worked("buck", "redscat", 4, 8,
           [[(r, (r + 1) % 4, i, 2) for r in range(4)] for i in range(3)], blocking=True),
    # Pipelined reduce-scatter, linear collection: each owner receives in rank order.
    Worked("pipe", "redscat", 4, 8,
           [[(j, i, 0, 2)] for i in range(4) for j in range(4) if j != i]),
    # Tree reduction, four processes.
    Worked("pipe", "redscat", 4, 8, [
        [(1, 0, 0, 2), (3, 2, 0, 2)], [(2, 0, 0, 2)],
        [(2, 1, 0, 2), (0, 3, 0, 2)], [(3, 1, 0, 2)],
        [(3, 2, 0, 2), (1, 0, 0, 2)], [(0, 2, 0, 2)],
        [(0, 3, 0, 2), (2, 1, 0, 2)], [(1, 3, 0, 2)],
    ], pipe_variant=0),
    # Three processes, block 0: 1 to 0, then 2 to 0 (no power of two needed).
    Worked("pipe", "redscat", 3, 3, [
        [(1, 0, 0, 1)], [(2, 0, 0, 1)],
        [(2, 1, 0, 1)], [(0, 1, 0, 1)],
        [(0, 2, 0, 1)], [(1, 2, 0, 1)],
    ], pipe_variant=0),
]
