"""The message schedules the algorithms must follow, as small models of their
rules, written independently of the implementation.

A schedule is, per rank, a list of phases in call order. A phase is the list
of point-to-point posts that are in flight together, each a tuple
(kind, peer, tag, elements): one blocking call (kind "send" or "recv"), or
the non-blocking posts ("isend", "irecv") up to the waits that complete them.
"""
from dataclasses import dataclass, field

TYPES = {"ring": 0, "fan": 1, "bidir": 2, "rec": 3, "buck": 4, "mpi": 5, "pipe": 6}
OPERATIONS = {"gather": 0, "reduce": 1, "redscat": 2}


def even_split(n, parts):
    counts = [n // parts + (1 if s < n % parts else 0) for s in range(parts)]
    return counts


def is_power_of_two(p):
    return p > 0 and p & (p - 1) == 0


def pair(rank, d):
    """Partner at distance d and whether rank is the lower member."""
    lower = (rank // d) % 2 == 0
    return (rank + d if lower else rank - d), lower


@dataclass
class Schedule:
    blocking: bool
    phases: list = field(default_factory=list)

    def send(self, peer, tag, count):
        self.phases.append([("send" if self.blocking else "isend", peer, tag, count)])

    def recv(self, peer, tag, count):
        self.phases.append([("recv" if self.blocking else "irecv", peer, tag, count)])

    def exchange(self, dest, send_count, source, recv_count, tag, send_first):
        """Blocking: the two calls in the order the pair needs; non-blocking:
        MPI_Isend then MPI_Irecv, both in flight together."""
        if self.blocking:
            if send_first:
                self.send(dest, tag, send_count)
                self.recv(source, tag, recv_count)
            else:
                self.recv(source, tag, recv_count)
                self.send(dest, tag, send_count)
        else:
            self.phases.append([("isend", dest, tag, send_count),
                                ("irecv", source, tag, recv_count)])

    def sends_together(self, sends):
        """Non-blocking sends posted one after another and then all waited for."""
        self.phases.append([("isend", peer, tag, count) for peer, tag, count in sends])


# ---- All-gather ----

def ring_gather(s, p, r, n, **_):
    for k in range(1, p):
        s.exchange((r + 1) % p, n, (r - 1) % p, n, k, send_first=r != 0)


def fan_gather(s, p, r, n, **_):
    if p < 2:
        return
    steps = 0
    sent = False
    d = 1
    while d < p:
        if not sent:
            if r & d:
                s.send(r - d, steps, d * n)
                sent = True
            elif r + d < p:
                s.recv(r + d, steps, d * n)
        steps += 1
        d *= 2
    d = 1
    while d < p:
        d *= 2
    while d >= 2:
        h = d // 2
        if r % d == 0 and r + h < p:
            s.send(r + h, steps, p * n)
        if r - h >= 0 and (r - h) % d == 0:
            s.recv(r - h, steps, p * n)
        d = h


def bidir_gather(s, p, r, n, **_):
    d = 1
    k = 0
    while d < p:
        partner, lower = pair(r, d)
        s.exchange(partner, d * n, partner, d * n, k, send_first=lower)
        d *= 2
        k += 1


def rec_gather(s, p, r, n, **_):
    cs = even_split(n, p)
    lo = 0
    d = 1
    while d < p:
        h = p // (2 * d)
        partner, lower = pair(r, d)
        if lower:
            sent, got = sum(cs[lo:lo + h]), sum(cs[lo + h:lo + 2 * h])
            lo += h
        else:
            sent, got = sum(cs[lo + h:lo + 2 * h]), sum(cs[lo:lo + h])
        s.exchange(partner, d * sent, partner, d * got, 0, send_first=lower)
        d *= 2
    w = 1
    d = p // 2
    while d >= 1:
        partner, lower = pair(r, d)
        sent = sum(cs[lo:lo + w])
        if lower:
            got = sum(cs[lo - w:lo])
            lo -= w
        else:
            got = sum(cs[lo + w:lo + 2 * w])
        s.exchange(partner, p * sent, partner, p * got, 0, send_first=lower)
        w *= 2
        d //= 2


def buck_gather(s, p, r, n, **_):
    cs = even_split(n, p)
    for i in range(2 * (p - 1)):
        m = min(i + 1, p - 1)
        s.exchange((r + 1) % p, m * cs[(r - i) % p], (r - 1) % p, m * cs[(r - 1 - i) % p], i,
                   send_first=r != 0)


def pipe_gather(s, p, r, n, pipe_variant=1, **_):
    linear = s.blocking or pipe_variant == 1
    for owner in range(p):
        if linear:
            if r == owner:
                others = [j for j in range(p) if j != owner]
                if s.blocking:
                    for j in others:
                        s.send(j, 0, n)
                elif others:
                    s.sends_together([(j, 0, n) for j in others])
            else:
                s.recv(owner, 0, n)
        else:
            v = (r - owner) % p
            b = p // 2
            while b >= 1:
                if v % (2 * b) == 0:
                    s.send((r + b) % p, 0, n)
                elif v % (2 * b) == b:
                    s.recv((r - b) % p, 0, n)
                b //= 2


# ---- All-reduce ----

def ring_reduce(s, p, r, n, **_):
    for k in range(1, p):
        tag = 0 if k <= 2 else k - 1
        s.exchange((r + 1) % p, n, (r - 1) % p, n, tag, send_first=r != 0)


def _fan_in(s, p, r, n):
    """Whole vectors up the binomial tree; returns the d the rank leaves with."""
    d = 1
    while True:
        if (r // d) % 2 == 1:
            s.send(r - d, 0, n)
            return 2 * d
        if r + d < p:
            s.recv(r + d, 0, n)
        if r == 0 and 2 * d >= p:
            return 2 * d
        d *= 2


def fan_reduce(s, p, r, n, **_):
    if p == 1:
        return
    d = _fan_in(s, p, r, n)
    while d >= 2:
        h = d // 2
        if r % d == 0 and r + h < p:
            s.send(r + h, 0, n)
        if r - h >= 0 and (r - h) % d == 0:
            s.recv(r - h, 0, n)
        d = h


def bidir_reduce(s, p, r, n, **_):
    d = 1
    k = 0
    while d < p:
        partner, lower = pair(r, d)
        s.exchange(partner, n, partner, n, k, send_first=lower)
        d *= 2
        k += 1


def rec_reduce(s, p, r, n, **_):
    bc = even_split(n, p)
    lo, half, d = 0, p // 2, 1
    while True:
        partner, lower = pair(r, d)
        if lower:
            sent, kept = (lo, lo + half), (lo + half, lo + 2 * half)
        else:
            sent, kept = (lo + half, lo + 2 * half), (lo, lo + half)
        s.exchange(partner, sum(bc[sent[0]:sent[1]]), partner, sum(bc[kept[0]:kept[1]]), 0,
                   send_first=lower)
        lo = kept[0]
        if half == 1:
            break
        half //= 2
        d *= 2
    while True:
        partner, lower = pair(r, d)
        theirs = (lo - half, lo) if lower else (lo + half, lo + 2 * half)
        s.exchange(partner, sum(bc[lo:lo + half]), partner, sum(bc[theirs[0]:theirs[1]]), 0,
                   send_first=lower)
        if half == p // 2:
            break
        if lower:
            lo -= half
        half *= 2
        d //= 2


def buck_reduce(s, p, r, n, **_):
    bc = even_split(n, p)
    for i in range(2 * (p - 1)):
        tag = 0 if s.blocking else i
        s.exchange((r + 1) % p, bc[(r - i) % p], (r - 1) % p, bc[(r - i - 1) % p], tag,
                   send_first=r != 0)


def pipe_reduce(s, p, r, n, **_):
    for i in range(p - 1):
        if r == i:
            s.send(i + 1, 0, n)
        elif r == i + 1:
            s.recv(i, 0, n)
    for i in range(p - 1):
        if r == i:
            s.recv((i - 1) % p, 0, n)
        elif r == (i - 1) % p:
            s.send(i, 0, n)


# ---- Reduce-scatter ----

def ring_redscat(s, p, r, n, **_):
    ring_reduce(s, p, r, n)


def fan_redscat(s, p, r, n, counts, **_):
    if p == 1:
        return
    d = _fan_in(s, p, r, n)
    while d >= 2:
        h = d // 2
        if r % d == 0 and r + h < p:
            s.send(r + h, 0, sum(counts[r + h:min(r + d, p)]))
        if r - h >= 0 and (r - h) % d == 0:
            s.recv(r - h, 0, sum(counts[r:min(r + h, p)]))
        d = h


def bidir_redscat(s, p, r, n, **_):
    bidir_reduce(s, p, r, n)


def rec_redscat(s, p, r, n, counts, **_):
    lo, d = 0, p // 2
    while d >= 1:
        partner = r ^ d
        lower = r & d == 0
        low_half, high_half = sum(counts[lo:lo + d]), sum(counts[lo + d:lo + 2 * d])
        if lower:
            s.exchange(partner, high_half, partner, low_half, 0, send_first=True)
        else:
            s.exchange(partner, low_half, partner, high_half, 0, send_first=False)
            lo += d
        d //= 2


def buck_redscat(s, p, r, n, counts, **_):
    for i in range(p - 1):
        s.exchange((r + 1) % p, counts[(r - 1 - i) % p], (r - 1) % p, counts[(r - 2 - i) % p], i,
                   send_first=r != 0)


def pipe_redscat(s, p, r, n, counts, pipe_variant=1, **_):
    if s.blocking or pipe_variant == 1:
        for owner in range(p):
            for j in range(p):
                if j == owner:
                    continue
                if r == owner:
                    s.recv(j, 0, counts[owner])
                elif r == j:
                    s.send(owner, 0, counts[owner])
        return
    if p == 1:
        return
    for owner in range(p):
        v = (r - owner) % p
        h = 1
        while True:
            if (v // h) % 2 == 1:
                s.send((r - h) % p, 0, counts[owner])
                break
            if v + h < p:
                s.recv((r + h) % p, 0, counts[owner])
            if v == 0 and 2 * h >= p:
                break
            h *= 2


MODELS = {
    ("ring", "gather"): ring_gather, ("ring", "reduce"): ring_reduce,
    ("ring", "redscat"): ring_redscat,
    ("fan", "gather"): fan_gather, ("fan", "reduce"): fan_reduce,
    ("fan", "redscat"): fan_redscat,
    ("bidir", "gather"): bidir_gather, ("bidir", "reduce"): bidir_reduce,
    ("bidir", "redscat"): bidir_redscat,
    ("rec", "gather"): rec_gather, ("rec", "reduce"): rec_reduce,
    ("rec", "redscat"): rec_redscat,
    ("buck", "gather"): buck_gather, ("buck", "reduce"): buck_reduce,
    ("buck", "redscat"): buck_redscat,
    ("pipe", "gather"): pipe_gather, ("pipe", "reduce"): pipe_reduce,
    ("pipe", "redscat"): pipe_redscat,
}


def admits(algorithm, operation, blocking, pipe_variant, p):
    """Process counts each routine is defined for."""
    if algorithm in ("bidir", "rec"):
        return p >= 2 and is_power_of_two(p)
    if (algorithm, operation) == ("pipe", "gather") and not blocking and pipe_variant != 1:
        return p >= 2 and is_power_of_two(p)
    return p >= 1


def expected_schedule(algorithm, operation, blocking, p, n, counts=None, pipe_variant=1):
    """Per rank, the list of phases the routine must produce."""
    if counts is None:
        counts = [n // p] * p
    model = MODELS[(algorithm, operation)]
    result = []
    for r in range(p):
        s = Schedule(blocking)
        model(s, p, r, n, counts=counts, pipe_variant=pipe_variant)
        result.append(s.phases)
    return result


def expected_library_call(operation, p, n, counts=None):
    """The one call a library baseline makes, as (call name, fields it must carry)."""
    if counts is None:
        counts = [n // p] * p
    if operation == "gather":
        return ("allgather", {"sendcount": str(n), "sendtype": "MPI_DOUBLE",
                              "recvcount": str(n), "recvtype": "MPI_DOUBLE", "comm": "world"})
    if operation == "reduce":
        return ("allreduce", {"count": str(n), "type": "MPI_DOUBLE", "op": "sum",
                              "comm": "world"})
    return ("reduce_scatter", {"recvcounts": ",".join(str(c) for c in counts),
                               "type": "MPI_DOUBLE", "op": "sum", "comm": "world"})


def routine_name(algorithm, operation, blocking, pipe_variant=1):
    if algorithm == "mpi":
        return f"mpi_{operation}"
    name = ("b_" if blocking else "") + f"{algorithm}_{operation}"
    if algorithm == "pipe" and pipe_variant != 1:
        name += " (pipe2)"
    return name
