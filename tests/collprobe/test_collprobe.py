"""The collective probe's counts under a real Open MPI job: a call of MPI_Allreduce is one
call, however many of the library's algorithm functions run inside it."""
import os
import subprocess
import tempfile
import unittest

import support

GATHER = os.environ.get("GATHER_EXE", "")
PROBE = os.environ.get("GATHER_COLLPROBE", "")
MPIEXEC = os.environ.get("MPIEXEC", "mpirun")
PROCESSES = 4
CALLS = 3


def records(directory, rank):
    """collprobe.RANK's lines, each as a dict of its words."""
    with open(os.path.join(directory, f"collprobe.{rank}")) as f:
        return [dict(word.split("=", 1) for word in line.split()) for line in f if line.strip()]


@support.requires("GATHER_EXE", "GATHER_COLLPROBE")
class Counts(unittest.TestCase):
    def test_each_call_counts_once_with_every_algorithm_inside_it(self):
        # Ring forced (coll tuned's all-reduce algorithm 4); with fewer elements than
        # processes Open MPI's ring hands the call to recursive doubling inside it.
        cases = [(100, "ring"), (1, "ring>recursive_doubling")]
        for elements, algorithm in cases:
            with self.subTest(elements=elements), tempfile.TemporaryDirectory() as work:
                env = dict(os.environ, GATHER_COLLPROBE_DIR=work,
                           OMPI_MCA_coll_tuned_use_dynamic_rules="1",
                           OMPI_MCA_coll_tuned_allreduce_algorithm="4")
                done = subprocess.run(
                    ["timeout", "-k", "5", "60", MPIEXEC, "-np", str(PROCESSES), "-x",
                     f"LD_PRELOAD={PROBE}", GATHER, "-p", f"-i{CALLS}", f"-e{elements}", "mpi",
                     "reduce"], capture_output=True, text=True, timeout=90, env=env,
                    stdin=subprocess.DEVNULL)
                self.assertEqual(done.returncode, 0, done.stderr[-2000:])
                for rank in range(PROCESSES):
                    # The driver's own all-reduce of one int (its memory check) aside.
                    timed = [r for r in records(work, rank) if r["collective"] == "allreduce"
                             and r["bytes"] == str(elements * 8)]
                    self.assertEqual(timed, [{"entry": "mpi", "collective": "allreduce",
                                              "procs": str(PROCESSES), "bytes": str(elements * 8),
                                              "calls": str(CALLS), "algorithm": algorithm}],
                                     f"rank {rank}")


if __name__ == "__main__":
    unittest.main(verbosity=2)
