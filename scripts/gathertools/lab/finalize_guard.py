#!/usr/bin/env python3
"""Runs an MPI launch and ends it once its results are in and it still runs after a grace.

MPICH 4.0 over UCX's TCP transport can hang in MPI_Finalize after every result
is printed: a rank that closes its endpoints waits for an answer from a peer
that has already gone on to the launcher's barrier and no longer progresses
UCX. Such a launch gave all it was run for; one that hangs before its results
is a failure. As a module:

    launch = finalize_guard.run(command, results_in=lambda out: out.count("\\n") >= 3,
                                grace=5, timeout=600)
    launch.outcome   # "exited", "finalize_hang" (results kept) or "timeout"

As a command (the exit status is the job's; 0 when it was ended after its
results; 124 when it timed out before them, as timeout(1)):

    finalize_guard.py --results REGEX [--count N] [--grace S] [--timeout S] -- COMMAND...

The job runs in a session of its own; ending it sends TERM to its leader (an
MPI launcher then ends its remote processes itself) and KILL to every process
left in its session after `kill_after` seconds (Open MPI's mpirun puts each
local rank in a process group of its own, within the session). The job is
ended so too when the caller is interrupted while it runs (a signal that
raises in the caller, KeyboardInterrupt or any other exception): no launch
outlives the run that started it.
"""
import argparse
import dataclasses
import os
import re
import signal
import subprocess
import sys
import threading
import time
from typing import Callable, Mapping, Sequence

EXITED, FINALIZE_HANG, TIMEOUT = "exited", "finalize_hang", "timeout"
POLL_SECONDS = 0.05


@dataclasses.dataclass
class Launch:
    outcome: str          # EXITED, FINALIZE_HANG or TIMEOUT
    returncode: int       # the job's status; that of its end when the guard ended it
    stdout: str
    stderr: str
    seconds: float        # from the start to the job's end
    results_seconds: float | None   # from the start to the moment the results were in


def _reader(stream, chunks, echo, changed):
    for chunk in iter(lambda: stream.read1(65536), b""):
        chunks.append(chunk)
        changed.set()
        if echo is not None:
            echo.write(chunk)
            echo.flush()


def _waiter(process, changed):
    process.wait()
    changed.set()


def session_members(session):
    """The pids of the processes in a session (Linux /proc; the leader's own group where
    /proc is missing)."""
    found = []
    try:
        names = os.listdir("/proc")
    except OSError:
        return None
    for name in names:
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                # pid (comm) state ppid pgrp session ...: comm may hold spaces.
                fields = f.read().rsplit(")", 1)[1].split()
        except (OSError, IndexError):
            continue
        if len(fields) > 3 and fields[3] == str(session) and fields[0] != "Z":
            found.append(int(name))
    return found


def _kill_session(leader):
    members = session_members(leader)
    if members is None:
        members = []
        try:
            os.killpg(leader, signal.SIGKILL)
        except ProcessLookupError:
            pass
    for pid in members:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


def _end(process, kill_after):
    """TERM to the leader, then KILL to every process left in its session: its status.
    Signals that would interrupt this (a second Ctrl-C) wait until it is done."""
    held = {signal.SIGINT, signal.SIGTERM, signal.SIGHUP}
    blocked = signal.pthread_sigmask(signal.SIG_BLOCK, held)
    try:
        try:
            process.send_signal(signal.SIGTERM)
            process.wait(timeout=kill_after)
        except subprocess.TimeoutExpired:
            pass
        _kill_session(process.pid)
        return process.wait()
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, blocked)


def run(command: Sequence[str], *, results_in: Callable[[str], bool], grace: float = 5.0,
        timeout: float = 600.0, kill_after: float = 5.0, env: Mapping[str, str] | None = None,
        cwd: str | None = None, echo: bool = False) -> Launch:
    """Runs COMMAND; `results_in(stdout_text)` says when everything it was run for is in.
    With `echo` the job's output is also passed on to this process's as it comes."""
    start = time.monotonic()
    process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, env=env, cwd=cwd, start_new_session=True)
    out: list[bytes] = []
    err: list[bytes] = []
    # Set by the readers on new output and by the waiter at the job's end: the loop
    # below wakes at once for either, so a job that ends is seen without delay.
    changed = threading.Event()
    echoes = (sys.stdout.buffer, sys.stderr.buffer) if echo else (None, None)
    readers = [threading.Thread(target=_reader, args=(process.stdout, out, echoes[0], changed),
                                daemon=True),
               threading.Thread(target=_reader, args=(process.stderr, err, echoes[1], changed),
                                daemon=True)]
    for thread in readers + [threading.Thread(target=_waiter, args=(process, changed),
                                              daemon=True)]:
        thread.start()
    results_at = None
    seen = 0
    outcome = EXITED
    try:
        while process.poll() is None:
            now = time.monotonic()
            if results_at is None and len(out) != seen:
                seen = len(out)
                if results_in(b"".join(out).decode(errors="replace")):
                    results_at = now
            if results_at is not None and now - results_at > grace:
                outcome = FINALIZE_HANG
                break
            if now - start > timeout:
                outcome = TIMEOUT
                break
            changed.wait(POLL_SECONDS)
            changed.clear()
    except BaseException:
        # The caller was interrupted: the job, which no signal of the caller's terminal
        # reaches in its own session, goes with it.
        _end(process, kill_after)
        raise
    status = process.returncode if outcome == EXITED else _end(process, kill_after)
    ended = time.monotonic()
    for reader in readers:
        reader.join(timeout=kill_after)
    return Launch(outcome, status, b"".join(out).decode(errors="replace"),
                  b"".join(err).decode(errors="replace"), ended - start,
                  None if results_at is None else results_at - start)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(
        description="End an MPI launch that still runs GRACE seconds after its results are in.")
    parser.add_argument("--results", required=True, metavar="REGEX",
                        help="a line of the job's standard output that is a result")
    parser.add_argument("--count", type=int, default=1, metavar="N",
                        help="the results are in once N lines match (default 1)")
    parser.add_argument("--grace", type=float, default=5.0, metavar="S",
                        help="seconds the job may take to end after its results (default 5)")
    parser.add_argument("--timeout", type=float, default=600.0, metavar="S",
                        help="seconds the whole job may take (default 600)")
    parser.add_argument("command", nargs=argparse.REMAINDER, help="-- COMMAND ARGS...")
    args = parser.parse_args(argv)
    command = args.command[1:] if args.command[:1] == ["--"] else args.command
    if not command:
        parser.error("no command given: ... -- COMMAND ARGS...")
    if args.count < 1 or args.grace < 0 or args.timeout <= 0:
        parser.error("--count must be at least 1, --grace at least 0, --timeout above 0")
    try:
        pattern = re.compile(args.results)
    except re.error as error:
        parser.error(f"--results '{args.results}': {error}")

    def results_in(text):
        return sum(1 for line in text.splitlines() if pattern.search(line)) >= args.count

    try:
        launch = run(command, results_in=results_in, grace=args.grace, timeout=args.timeout,
                     echo=True)
    except OSError as error:
        print(f"finalize_guard.py: cannot run {command[0]}: {error.strerror}", file=sys.stderr)
        return 127
    if launch.outcome == FINALIZE_HANG:
        print(f"finalize_guard.py: results in after {launch.results_seconds:.1f} s, still running "
              f"{args.grace:g} s later (a hang in MPI_Finalize): ended it, results kept",
              file=sys.stderr)
        return 0
    if launch.outcome == TIMEOUT:
        print(f"finalize_guard.py: no results after {args.timeout:g} s: ended it", file=sys.stderr)
        return 124
    return launch.returncode


if __name__ == "__main__":
    sys.exit(main())
