"""The memory refusal end to end: the real program on 8 processes of this host, with a
size at which a routine whose scratch is two vectors (ring) fits the host's memory shared
eight ways and one whose scratch is two results (bidir) does not. Counting every
all-gather as the largest (2 x n x p of scratch) would refuse both; ignoring the sharing
would pass both. -i0 calls no routine and fills nothing, so the run that fits touches none
of the memory it reserves."""
import os
import subprocess
import unittest

import support

GATHER = os.environ.get("GATHER_EXE", "")
MPIEXEC = os.environ.get("MPIEXEC", "mpirun")
PROCESSES = 8


def available_bytes():
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemAvailable:"):
                return int(line.split()[1]) * 1024
    return None


def run(words):
    return subprocess.run(["timeout", "-k", "5", "60", MPIEXEC, "-np", str(PROCESSES), GATHER]
                          + words, capture_output=True, text=True, timeout=90)


@support.requires("GATHER_EXE")
class MemoryRefusalTest(unittest.TestCase):
    def test_the_selected_routines_scratch_decides(self):
        available = available_bytes()
        share = available // PROCESSES if available else 0
        # Per process, in doubles: ring n + np + 2n = 11n, bidir n + np + 2np = 25n. Ring
        # at two thirds of a process's share leaves bidir at half as much again over it.
        n = int(share * 2 / 3 / (11 * 8))
        if not 0 < n * PROCESSES < 2 ** 31:
            self.skipTest("this host's memory gives no size that fits a 32-bit count")
        fits = run(["-p", "-i0", f"-e{n}", "ring", "gather"])
        self.assertEqual(fits.returncode, 0, fits.stderr)
        self.assertEqual(fits.stdout, f"{n} 2147483647000.000000\n")
        refused = run(["-p", "-i0", f"-e{n}", "bidir", "gather"])
        self.assertEqual(refused.returncode, 1, refused.stderr)
        self.assertEqual(refused.stdout, "")
        self.assertIn(f"gather: {n} elements on {PROCESSES} processes need about ",
                      refused.stderr)
        self.assertIn(f"the memory available to the {PROCESSES} processes on a host",
                      refused.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
