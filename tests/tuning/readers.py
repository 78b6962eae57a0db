"""Independent readers of the two selection files, as the libraries read them, for the tests.

open_mpi_rules() parses Open MPI 4.1's dynamic rules format and refuses what the library
drops (a leading zero, which it reads as octal, rules that do not ascend from 0, sizes that
do not ascend, numbers left over or missing); open_mpi_lookup() picks a rule as coll tuned
does. mpich_choice() walks an MPICH selection tree as the library does: at every level the
first key that holds, in file order, for the call's attributes.
"""
import re

NUMBER = re.compile(r"0|[1-9][0-9]*")
# coll tuned's collective IDs of the three collectives, and how many it knows.
OPEN_MPI_IDS = {"gather": 0, "reduce": 2, "redscat": 12}
OPEN_MPI_COLLECTIVES = 22


def harness_bytes(operation, processes, n):
    """The message size both libraries' files match for the harness's call on n doubles per
    process (written here from the calls themselves, not from the tuner's rule)."""
    return {"gather": n * 8 * processes, "reduce": n * 8,
            "redscat": (n // processes) * processes * 8}[operation]


class Refused(Exception):
    pass


def open_mpi_rules(text):
    """{collective ID: [(communicator size, [(message bytes, algorithm)])]}."""
    words = []
    for line in text.splitlines():
        words += line.split("#", 1)[0].split()
    for word in words:
        if not NUMBER.fullmatch(word):
            raise Refused(f"{word!r} is not a plain non-negative number")
    numbers = iter(int(w) for w in words)

    def take(what):
        try:
            return next(numbers)
        except StopIteration:
            raise Refused(f"the file ends before {what}")

    rules = {}
    for _ in range(take("the number of collectives")):
        collective = take("a collective ID")
        if collective >= OPEN_MPI_COLLECTIVES or collective in rules:
            raise Refused(f"collective ID {collective} unknown or repeated")
        sizes = []
        for _ in range(take("the number of communicator sizes")):
            size = take("a communicator size")
            if sizes and size <= sizes[-1][0]:
                raise Refused(f"communicator size {size} does not ascend")
            entries = []
            for _ in range(take("the number of rules")):
                message, algorithm = take("a message size"), take("an algorithm")
                take("a fan-in/out"), take("a segment size")
                if not entries and message != 0:
                    raise Refused(f"the first rule of size {size} is at {message}, not 0")
                if entries and message <= entries[-1][0]:
                    raise Refused(f"message size {message} does not ascend")
                entries.append((message, algorithm))
            if not entries:
                raise Refused(f"communicator size {size} has no rules")
            sizes.append((size, entries))
        rules[collective] = sizes
    if next(numbers, None) is not None:
        raise Refused("numbers left over after the last collective")
    return rules


def open_mpi_lookup(rules, operation, processes, size):
    """The algorithm number a call gets: the largest communicator size at most the job's
    (below all, the first), then the last rule at most the message size."""
    entries = rules.get(OPEN_MPI_IDS[operation])
    if not entries:
        return 0
    chosen = entries[0][1]
    for communicator, rule_list in entries:
        if communicator <= processes:
            chosen = rule_list
    algorithm = 0
    for message, number in chosen:
        if message <= size:
            algorithm = number
    return algorithm


def holds(key, call):
    """Whether one selection key holds for a call: {comm_size, msg_size (the collective's own
    size), count, commutative, parent, regular, builtin}."""
    name, operator, value = re.fullmatch(r"([a-z_]+)(<=|<|=)(.+)", key).groups()
    if value == "any":
        return True
    if name == "comm_type":
        return value == "intra"
    if name in ("comm_size", "avg_msg_size", "total_msg_size", "count"):
        subject = {"comm_size": call["comm_size"], "count": call["count"]}.get(
            name, call["msg_size"])
        if value == "pow2":
            pof2 = 1 << (call["comm_size"].bit_length() - 1)
            return (call["comm_size"] == pof2) if name == "comm_size" else subject < pof2
        limit = int(value)
        return subject < limit if operator == "<" else subject <= limit
    flags = {"is_commutative": "commutative", "comm_hierarchy": "parent",
             "is_block_regular": "regular", "is_op_built_in": "builtin"}
    if name in flags:
        wanted = value in ("yes", "parent")
        return call[flags[name]] == wanted
    raise AssertionError(f"a key the reader does not know: {key}")


def mpich_choice(node, call):
    """The algorithm the tree chooses for the call: "algorithm=NAME"."""
    while True:
        keys = list(node)
        if len(keys) == 1 and keys[0].startswith(("algorithm=", "composition=")):
            return keys[0]
        for key in keys:
            if holds(key, call):
                node = node[key]
                break
        else:
            raise AssertionError(f"no key holds at {keys} for {call}")
