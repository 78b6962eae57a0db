"""tune.py --check-command "CMD" --out DIR: any command of the user's, timed whole (from
its start to its exit) from a clean shell with DIR/env.sh sourced and without it, the
launches alternating, and the ratio of the two with its interval over launches (the
statistics' comparison: Hodges-Lehmann estimate, distribution-free 95% interval, the
threshold). A launch that fails ends the check: one line, exit status 2.
"""
import os

from gathertools.bench import stats
from gathertools.bench.console import Progress
from gathertools.lab import finalize_guard
from . import envfile, environment, harness

LAUNCHES = 7


class CommandFailed(harness.TuneError):
    """The command failed, or there is no env.sh to check it with: exit status 2."""


def first_line(text: str) -> str:
    return next((line.strip() for line in text.splitlines() if line.strip()), "")


def timed(command: str, env_file: str | None, timeout: float) -> float:
    """Seconds one run of command took from a clean shell (env.sh sourced where given)."""
    script = command if env_file is None else f'. "$GATHER_ENV_FILE" && {command}'
    clean = environment.clean_environment(0, None)
    if env_file is not None:
        clean["GATHER_ENV_FILE"] = env_file
    # Through the launches' guard, which runs the command in a session of its own and ends
    # all of it on a timeout or when the tuner is interrupted.
    guard = finalize_guard
    try:
        done = guard.run(["sh", "-c", script], results_in=lambda text: False, timeout=timeout,
                         env=clean)
    except OSError as error:
        raise CommandFailed(f"--check-command: cannot start sh: {error.strerror or error}")
    if done.outcome == guard.TIMEOUT:
        raise CommandFailed(f"--check-command: {command!r} took more than {timeout:g} s")
    seconds = done.seconds
    if done.returncode != 0:
        reason = first_line(done.stderr) or first_line(done.stdout)
        way = "with env.sh" if env_file else "without env.sh"
        raise CommandFailed(f"--check-command: {command!r} failed {way} with exit status "
                            f"{done.returncode}" + (f": {reason}" if reason else ""))
    return seconds


def run(command: str, directory: str, launches: int = LAUNCHES, timeout: float = 600,
        threshold: float = stats.THRESHOLD) -> list[str]:
    """The lines to print: the ratio with env.sh over without, its interval, the verdict."""
    env_file = os.path.join(os.path.abspath(directory), envfile.FILE_NAME)
    if not os.path.isfile(env_file):
        raise CommandFailed(f"--check-command: no {envfile.FILE_NAME} in {directory!r}: tune "
                            "into it first")
    with_env: list[float] = []
    without: list[float] = []
    progress = Progress(2 * launches, "tune")
    for k in range(launches):
        # Alternating, and which way goes first alternates too.
        ways = [(with_env, env_file), (without, None)]
        for i, (found, way) in enumerate(ways if k % 2 == 0 else ways[::-1]):
            if k:
                # Not before the first pair ran: a command that fails is one line alone.
                progress.show(2 * k + i, f"--check-command, launch {k + 1} of {launches}", 0)
            found.append(timed(command, way, timeout))
    Progress.clear()
    c = stats.compare(with_env, without, threshold)
    median = stats.median
    if c.faster:
        verdict = "faster with env.sh beyond noise"
    elif c.slower:
        verdict = "slower with env.sh beyond noise"
    elif c.verdict == stats.TIED:
        verdict = f"tied (within {threshold * 100:g}%)"
    else:
        verdict = "undecided (more --launches may decide)"
    return [f"{command}: with env.sh {median(with_env):.3f} s, without {median(without):.3f} s "
            f"(medians of {launches} launches each, alternating)",
            f"with env.sh over without: {c.ratio:.3f} ({c.low:.3f}-{c.high:.3f}, 95%): {verdict}"]
