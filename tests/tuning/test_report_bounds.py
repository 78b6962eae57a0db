"""The tuning report drawn again from a run's files (python3 -m tuning.report DIR): every
cell's bound from docs/model's profile of the run's placement and library, the library's
median over it, and the figures below their bound listed; a library docs/model holds no
profile of leaves the table as it was."""
import csv
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.environ.get("GATHER_SOURCE_DIR", os.path.dirname(os.path.dirname(HERE)))
RUN = os.path.join(SOURCE, "docs", "tuning", "shm4")
BOUND_HEAD = " bound ms (term), the library over it |"


class ReportBounds(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="tuning-bounds-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        for name in ("run.json", "tuning.csv"):
            shutil.copy(os.path.join(RUN, name), self.dir)

    def report(self):
        page = os.path.join(self.dir, "page.md")
        done = subprocess.run([sys.executable, "-m", "tuning.report", self.dir, "--markdown",
                               page, "--plots", os.path.join(self.dir, "plots")],
                              cwd=os.path.join(SOURCE, "scripts"), capture_output=True,
                              text=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(page) as f:
            return f.read()

    def edit(self, path, change):
        with open(path, newline="") as f:
            rows = list(csv.DictReader(f))
        change(rows)
        with open(path, "w", newline="") as f:
            writer = csv.DictWriter(f, fieldnames=list(rows[0]))
            writer.writeheader()
            writer.writerows(rows)

    def every_cell(self, text):
        return text.partition("Every cell")[2]

    def test_every_cell_has_its_bound_and_the_library_over_it(self):
        text = self.every_cell(self.report())
        self.assertIn(BOUND_HEAD, text)
        # All-gather of 1 element on 4 processes: 2 latencies of 0.8143 us; the library
        # with the file took 0.003672 ms, 2.25 times that.
        self.assertIn("| 1.03 (0.89-1.14) | 0.001629 (depth), 2.25 x |", text)
        self.assertIn("No figure lies below its bound beyond its interval.", text)

    def test_a_figure_below_its_bound_is_listed(self):
        def faster(rows):
            row = next(r for r in rows if (r["operation"], r["elements"]) == ("gather", "1000000"))
            row["tuned_median_ms"], row["tuned_ci_high_ms"] = "0.5", "0.6"
        self.edit(os.path.join(self.dir, "tuning.csv"), faster)
        text = self.every_cell(self.report())
        listing = text.partition("Figures below their bound beyond their interval")[2]
        self.assertEqual([line for line in listing.splitlines() if line.startswith("| all-")],
                         ["| all-gather | 4 | 1000000 | with the file | 0.500000 | 2.37153 | "
                          "copy |"])

    def test_a_library_without_a_profile_keeps_the_table_as_it_was(self):
        path = os.path.join(self.dir, "run.json")
        with open(path) as f:
            run = json.load(f)
        run["library"] = "MPICH Version: 4.0.2"
        with open(path, "w") as f:
            json.dump(run, f)
        text = self.every_cell(self.report())
        self.assertNotIn("bound", text)


if __name__ == "__main__":
    unittest.main(verbosity=2)
