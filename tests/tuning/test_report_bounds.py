"""The tuning report drawn again from a run's files (python3 -m tuning.report DIR): every
cell's bound from docs/model's profile of the run's placement and library, the library's
median over it, and the figures below their bound listed; a library docs/model holds no
profile of leaves the table as it was; the headroom plot of each operation, from the
default, the tuned library where an algorithm was kept and the fastest routine."""
import csv
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
from unittest import mock

import support

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = support.SOURCE
RUN = os.path.join(SOURCE, "docs", "tuning", "shm4")
from gathertools.tuning import report_csv, report_plots
BOUND_HEAD = " bound ms (term), the library over it |"


class ReportBounds(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="tuning-bounds-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        for name in ("run.json", "tuning.csv"):
            shutil.copy(os.path.join(RUN, name), self.dir)

    def report(self):
        page = os.path.join(self.dir, "page.md")
        done = subprocess.run([sys.executable, "-m", "gathertools.tuning.report", self.dir, "--markdown",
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

    def gather_of_one(self, text):
        """The all-gather of 1 element's row and the client's time with the file (ms)."""
        with open(os.path.join(self.dir, "tuning.csv"), newline="") as f:
            record = next(r for r in csv.DictReader(f)
                          if (r["operation"], r["elements"]) == ("gather", "1"))
        row = next(line for line in text.splitlines() if line.startswith("| all-gather | 4 | 1 |"))
        return row, float(record["tuned_median_ms"])

    def test_every_cell_has_its_bound_and_the_library_over_it(self):
        # The run's ranks polled: the profile, calibrated with yielding ranks, bounds the
        # all-gather of 1 element by its copies, no latency.
        text = self.every_cell(self.report())
        self.assertIn(BOUND_HEAD, text)
        self.assertIn("No figure lies below its bound beyond its interval.", text)
        row, _ = self.gather_of_one(text)
        self.assertIn(" (copy), ", row)
        # Had they yielded, as the calibration's did: 2 latencies of 0.8143 us, and the
        # library with the file over them.
        path = os.path.join(self.dir, "run.json")
        with open(path) as f:
            run = json.load(f)
        run["caller_settings"]["OMPI_MCA_mpi_yield_when_idle"] = "1"
        with open(path, "w") as f:
            json.dump(run, f)
        row, tuned = self.gather_of_one(self.every_cell(self.report()))
        self.assertIn(" | 0.001629 (depth), ", row)
        self.assertAlmostEqual(float(row.split("(depth), ")[1].split(" x")[0]),
                               tuned / 0.0016286, delta=0.01)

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

    def test_each_operation_has_its_headroom_plot(self):
        path = os.path.join(self.dir, "tuning.csv")

        def tune(rows):
            # All-reduce: an algorithm kept at 1000 elements, one reverted at 10^4, the
            # rest the default; all-gather's fastest routine in its blocking form.
            for r in rows:
                r["chosen_algorithm"], r["reverted"] = "default", "0"
                if r["operation"] == "reduce" and r["elements"] in ("1000", "10000"):
                    r["chosen_algorithm"] = "ring"
                    r["reverted"] = "1" if r["elements"] == "10000" else "0"
                if r["operation"] == "gather":
                    # (The run timed no routine: the fixture gives each cell one.)
                    r["best_routine"] = "b_ring"
                    for field in ("median", "ci_low", "ci_high"):
                        r[f"best_routine_{field}_ms"] = str(2 * float(r["default_median_ms"]))
        self.edit(path, tune)
        text = self.report()
        for op in ("gather", "reduce", "redscat"):
            with self.subTest(op=op):
                self.assertIn(f"![{op}-p4-headroom.png]({op}-p4-headroom.png)", text)
                self.assertGreater(os.path.getsize(
                    os.path.join(self.dir, "plots", f"{op}-p4-headroom.png")), 1000)
        drawn = {}
        with mock.patch.object(report_plots.headroom, "plot_headroom",
                               lambda rows, _, tuned: drawn.update(rows=rows, tuned=tuned) or []):
            report_plots.headroom_plots(report_csv.read_csv(path), self.dir,
                                        report_csv.Context.load_from(self.dir))
        with open(path, newline="") as f:
            records = {(r["operation"], int(r["elements"])): r for r in csv.DictReader(f)}
        self.assertEqual(drawn["tuned"], {("reduce", 4, 1000): float(
            records[("reduce", 1000)]["tuned_median_ms"])})
        one = {(r.label, r.form): r.median_ms for r in drawn["rows"]
               if (r.operation, r.elements) == ("gather", 1)}
        self.assertEqual(one, {
            ("mpi", "library"): float(records[("gather", 1)]["default_median_ms"]),
            (records[("gather", 1)]["best_routine"], "blocking"):
                float(records[("gather", 1)]["best_routine_median_ms"])})
        self.assertTrue(all(r.bound is not None for r in drawn["rows"]))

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
