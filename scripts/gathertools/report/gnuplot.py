"""gnuplot, for every report: finding it (installing Debian's package when running as
root) and running a script, its failure as one line."""
import os
import shutil
import subprocess
from typing import Iterable

from gathertools.bench.console import BenchError, first_meaningful_line, say


def ensure_gnuplot(tool: str = "sweep") -> None:
    """Finds gnuplot, installing Debian's gnuplot-nox when running as root (tool names
    the command in its progress line)."""
    if shutil.which("gnuplot"):
        return
    if os.geteuid() == 0 and shutil.which("apt-get"):
        say("installing gnuplot-nox for the plots", tool)
        environment = dict(os.environ, DEBIAN_FRONTEND="noninteractive")

        def quietly(command: list[str]) -> int:
            return subprocess.run(command, env=environment, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL).returncode
        install = ["apt-get", "install", "-y", "-qq", "--no-install-recommends", "gnuplot-nox"]
        if quietly(install) != 0:
            quietly(["apt-get", "update", "-qq"])
            quietly(install)
    if not shutil.which("gnuplot"):
        raise BenchError("gnuplot not found: install it for --plots "
                         "(Debian: apt-get install gnuplot-nox)")


def have_gnuplot() -> bool:
    return shutil.which("gnuplot") is not None


def run_gnuplot(script: str, cwd: str | None = None) -> None:
    """Runs one gnuplot script (its relative file names from cwd); BenchError with
    gnuplot's first meaningful line when it fails."""
    done = subprocess.run(["gnuplot"], input=script, capture_output=True, text=True, cwd=cwd)
    if done.returncode != 0:
        raise BenchError(f"gnuplot failed: {first_meaningful_line(done.stderr)}")


def data_block(name: str, points: Iterable[tuple[float, float]], digits: int = 9) -> str:
    """A gnuplot inline data block $name of (x, y) pairs, y to digits significant digits."""
    return (f"${name} << EOD\n" + "\n".join(f"{x} {y:.{digits}g}" for x, y in points)
            + "\nEOD")
