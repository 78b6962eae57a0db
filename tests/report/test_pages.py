"""The report pages from their inputs: generated blocks spliced into hand-written text, the
benchmark report's summary and details, the network report's profiles' table, summary and
per-profile pages, the tuning report's blocks from a run's files."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from gathertools.bench.console import BenchError
from gathertools.lab.cluster import parse_status
from gathertools.report import benchmarks, markdown, network
from gathertools.report import tuning as tuning_page

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.environ.get("GATHER_SOURCE_DIR", os.path.dirname(os.path.dirname(HERE)))


def block(name, body=""):
    return f"<!-- begin generated {name} -->\n{body}<!-- end generated {name} -->\n"


class Splice(unittest.TestCase):
    def test_cases(self):
        # (page, blocks, the page after, or the block it lacks)
        cases = [
            ("a\n" + block("x", "old\n") + "b\n", {"x": "new\n"},
             "a\n" + block("x", "new\n") + "b\n"),
            # Blocks of similar names stay apart; a body may hold what looks like a group.
            (block("x") + block("x2", "keep\n"), {"x": r"\1 $1" + "\n"},
             block("x", r"\1 $1" + "\n") + block("x2", "keep\n")),
            (block("x", "one\ntwo\n"), {"x": ""}, block("x")),
            ("no blocks\n", {"x": "new\n"}, markdown.MissingBlock),
            (block("x"), {"x": "a\n", "y": "b\n"}, markdown.MissingBlock),
        ]
        for page, blocks, expected in cases:
            with self.subTest(page=page, blocks=blocks):
                if expected is markdown.MissingBlock:
                    with self.assertRaises(markdown.MissingBlock):
                        markdown.splice_blocks(page, blocks)
                else:
                    self.assertEqual(markdown.splice_blocks(page, blocks), expected)

    def test_file_missing_block_or_page(self):
        with tempfile.TemporaryDirectory() as work:
            path = os.path.join(work, "page.md")
            with self.assertRaisesRegex(BenchError, "^tool: .*page.md is missing$"):
                markdown.splice_generated(path, {"x": ""}, "tool")
            markdown.splice_generated(path, {"x": "made\n"}, "tool", "# T\n" + block("x"))
            with open(path) as f:
                self.assertEqual(f.read(), "# T\n" + block("x", "made\n"))
            with self.assertRaisesRegex(BenchError, "has no generated y block"):
                markdown.splice_generated(path, {"y": ""}, "tool")
            with open(path) as f:
                self.assertEqual(f.read(), "# T\n" + block("x", "made\n"))


BENCH_TABLES = ("\n### Fastest\n\nt\n<!-- details -->\n\n### All-gather\n\n"
                "#### All-gather on 2 processes\n\n![a](plots/gather-p2-time.png)\n\n"
                "#### All-gather on 4 processes\n\nx\n\n### Reduce-scatter\n\n"
                "#### Reduce-scatter on 8 processes\n\ny\n")


class BenchmarkPage(unittest.TestCase):
    def test_summary_and_a_page_per_operation(self):
        pages = {}
        found = benchmarks.blocks("| machine |\n", BENCH_TABLES, pages)
        self.assertEqual(found["summary"], "| machine |\n\n### Fastest\n\nt\n")
        self.assertEqual(found["details"].splitlines(), [
            "- [All-gather](benchmarks/gather.md): on 2, 4 processes, each routine's median "
            "over the library's at every size, the plots and the ranked tables",
            "- [Reduce-scatter](benchmarks/redscat.md): on 8 processes, each routine's median "
            "over the library's at every size, the plots and the ranked tables"])
        self.assertEqual(sorted(pages), ["gather", "redscat"])
        self.assertTrue(pages["gather"].startswith("# Benchmarks: all-gather\n"))
        # Headings one level up, plots linked from the pages' folder, nothing of the others.
        self.assertIn("\n## All-gather on 2 processes\n\n![a](../plots/gather-p2-time.png)\n",
                      pages["gather"])
        self.assertIn("\n## All-gather on 4 processes\n\nx\n", pages["gather"])
        self.assertNotIn("Reduce-scatter", pages["gather"])
        self.assertTrue(pages["redscat"].endswith("## Reduce-scatter on 8 processes\n\ny\n"))

    def test_command_writes_a_new_report_and_refuses_a_page_without_blocks(self):
        with tempfile.TemporaryDirectory() as work:
            report, machine, tables = (os.path.join(work, n) for n in ("b.md", "m.md", "t.md"))
            with open(machine, "w") as f:
                f.write("| CPU | x |\n")
            with open(tables, "w") as f:
                f.write(BENCH_TABLES)
            self.assertEqual(benchmarks.main([report, machine, tables]), 0)
            with open(report) as f:
                text = f.read()
            self.assertTrue(text.startswith("# Benchmarks\n"))
            self.assertIn(block("summary", "| CPU | x |\n\n### Fastest\n\nt\n"), text)
            self.assertIn("(benchmarks/redscat.md)", text)
            self.assertTrue(os.path.isfile(os.path.join(work, "benchmarks", "gather.md")))
            with open(report, "w") as f:
                f.write("hand-written only\n")
            done = subprocess.run([sys.executable, "-m", "gathertools.report.benchmarks",
                                   report, machine, tables], capture_output=True, text=True,
                                  timeout=60)
            self.assertEqual(done.returncode, 1)
            self.assertEqual(done.stderr, f"benchmark-report: {report} has no generated "
                                          "summary block\n")


STATUS = """name=t-a
hosts=2
profile=delay 1 ms, bandwidth unlimited, loss 0% per host link, each way
rtt_ms=4.5
rtt_min_ms=4.4
rtt_max_ms=4.9
shaper_cpus=3
host=t-a-h1 10.0.0.1
host=t-a-h2 10.0.0.2
up_seconds=1.0
cluster t-a removed
down_seconds=0.5
"""
SWEEP_HEAD = ("operation,type,form,processes,elements,bytes,median_ms,min_ms,max_ms,"
              "ratio_to_library,runs,launches,ci_low_ms,ci_high_ms,fastest_group\n")
SWEEP = SWEEP_HEAD + "".join(
    f"gather,{t},{form},2,{n},{8 * n},{ms},{ms},{ms},{ratio},3,3,,,{group}\n"
    for t, form, n, ms, ratio, group in (
        ("mpi", "library", 10, 2.0, 1, 0), ("ring", "non-blocking", 10, 1.0, 0.5, 1),
        ("bidir", "blocking", 10, 1.5, 0.75, 1), ("mpi", "library", 1000, 4.0, 1, 1),
        ("ring", "non-blocking", 1000, 6.0, 1.5, 0)))
TABLES = ("Across a test cluster: 2 hosts.\n\n### Fastest hand-written routine against the "
          "library\n\nt\n\n<!-- details -->\n\n### All-gather\n\n#### All-gather on 2 processes"
          "\n\n![p](a/gather-p2-time.png)\n\n##### not a sweep heading\n")


class NetworkPage(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="network-page-")
        self.addCleanup(shutil.rmtree, self.work, True)
        self.out = os.path.join(self.work, "network")
        self.scratch = os.path.join(self.work, "scratch")
        os.makedirs(os.path.join(self.out, "a"))
        os.makedirs(self.scratch)
        for name, text in (("a/cluster.txt", STATUS), ("a/measured.txt", "today, load 1\n"),
                           ("a/sweep.csv", SWEEP)):
            with open(os.path.join(self.out, name), "w") as f:
                f.write(text)
        with open(os.path.join(self.scratch, "a.md"), "w") as f:
            f.write(TABLES)
        # Profile b has its sweep's tables but no cluster.txt: not measured.
        with open(os.path.join(self.scratch, "b.md"), "w") as f:
            f.write(TABLES)
        self.report = os.path.join(self.work, "network.md")
        with open(self.report, "w") as f:
            f.write("# N\n\nreading\n" + block("profiles") + block("summary", "old\n")
                    + "kept\n")

    def run_report(self):
        return network.main([self.report, self.out, self.scratch, "a b", "a=Title A\nb=Title B"])

    def test_status_lines_last_value_wins_and_others_are_skipped(self):
        status = parse_status(STATUS)
        self.assertEqual(status["host"], "t-a-h2 10.0.0.2")
        self.assertEqual(status["down_seconds"], "0.5")
        self.assertNotIn("cluster t-a removed", status)

    def test_report_and_pages(self):
        self.assertEqual(self.run_report(), 0)
        with open(self.report) as f:
            text = f.read()
        self.assertIn("kept\n", text)
        self.assertIn("| Title A | 2 | 2 | delay 1 ms, bandwidth unlimited, loss 0% per host "
                      "link, each way | 3 | 4.4 / 4.5 / 4.9 ms | 1.0 s | 0.5 s | today, load 1 |",
                      text)
        self.assertNotIn("Title B |", text.split("<!-- begin generated summary")[0])
        summary = text.split("<!-- begin generated summary -->\n")[1]
        # The fastest hand-written routine per size, in italics within the fastest group.
        self.assertIn("| profile | operation | processes | 10 | 10^3 |", summary)
        self.assertIn("| [Title A](network/a.md) | all-gather | 2 | *ring* 0.50 | ring 1.50 |",
                      summary)
        self.assertIn("Not measured yet: Title B.", summary)
        self.assertFalse(os.path.exists(os.path.join(self.out, "b.md")))
        with open(os.path.join(self.out, "a.md")) as f:
            page = f.read()
        self.assertTrue(page.startswith("# Title A (a)\n"))
        self.assertIn("measured today, load 1.", page)
        self.assertIn("\n## Fastest hand-written routine against the library\n", page)
        self.assertIn("\n## All-gather\n\n### All-gather on 2 processes\n", page)
        self.assertIn("\n##### not a sweep heading\n", page)
        self.assertNotIn("<!-- details -->", page)
        self.assertNotIn("stepcost", text)

    def test_step_costs_and_a_report_without_their_block(self):
        with open(os.path.join(self.scratch, "stepcost.md"), "w") as f:
            f.write("| hosts |\n")
        self.assertEqual(self.run_report(), 1)
        with open(self.report, "a") as f:
            f.write(block("stepcost"))
        self.assertEqual(self.run_report(), 0)
        with open(self.report) as f:
            self.assertIn(block("stepcost", "| hosts |\n\n![the cost of a step by the number "
                                "of hosts](network/stepcost/step-cost.png)\n"), f.read())


@unittest.skipUnless(shutil.which("gnuplot"), "gnuplot not installed")
class TuningPage(unittest.TestCase):
    def test_a_profile_drawn_again_and_one_not_measured(self):
        with tempfile.TemporaryDirectory() as work:
            out = os.path.join(work, "tuning")
            shutil.copytree(os.path.join(SOURCE, "docs", "tuning", "shm4"),
                            os.path.join(out, "shm4"),
                            ignore=shutil.ignore_patterns("*.png", "tuning.md"))
            report = os.path.join(work, "tuning.md")
            with open(report, "w") as f:
                f.write(block("summary") + block("shm4") + block("none"))
            self.assertEqual(tuning_page.main([report, out, "shm4 none"]), 0)
            with open(report) as f:
                text = f.read()
            self.assertIn(block("none", "Not measured yet.\n"), text)
            self.assertIn("| shm4: shared memory", text)
            section = text.split("<!-- begin generated shm4 -->\n")[1].split("<!-- end")[0]
            # Where and how it was tuned, its summary, and the link to its own page.
            self.assertTrue(section.startswith("Open MPI"), section)
            self.assertIn("\nTuned by `scripts/tune.py` at ", section)
            self.assertIn("\n- 21 cells measured; ", section)
            self.assertTrue(section.endswith("every cell: [tuning/shm4/tuning.md]"
                                             "(tuning/shm4/tuning.md).\n"), section)
            with open(os.path.join(out, "shm4", "tuning.md")) as f:
                own = f.read()
            self.assertTrue(own.startswith("# Tuned collectives: "))
            self.assertIn("\n## Decisions\n", own)
            self.assertIn("![tuning-gather.png](tuning-gather.png)", own)
            self.assertTrue(os.path.exists(os.path.join(out, "shm4", "tuning-gather.png")))
            # The summary's items are the page's own.
            items = [line for line in section.splitlines() if line.startswith("- ")]
            self.assertTrue(items)
            for item in items:
                self.assertIn("\n" + item + "\n", own)


if __name__ == "__main__":
    unittest.main()
