"""What the tools say on standard error: one-line errors, notes and the progress line."""
import shutil
import sys
import time
from typing import Any, Optional


class BenchError(Exception):
    """An error that ends the tool with one line on standard error (exit status 1)."""


class UsageError(BenchError):
    """A command line the tool cannot take: one line on standard error, exit status 2."""


def say(message: str, name: str) -> None:
    """One line on standard error, after the progress line is cleared: "NAME: MESSAGE"."""
    Progress.clear()
    print(f"{name}: {message}", file=sys.stderr, flush=True)


def failed(error: BaseException, name: str, interrupted: str = "interrupted") -> int:
    """A command's exit status for the error that ended it, said in one line: 2 for a
    command line it cannot take, 130 when interrupted, else 1."""
    if isinstance(error, KeyboardInterrupt):
        say(interrupted, name)
        return 130
    say(str(error), name)
    return 2 if isinstance(error, UsageError) else 1


def first_meaningful_line(text: str) -> str:
    """The first line of a tool's output that says something (not a rule of dashes or stars)."""
    for line in text.splitlines():
        line = line.strip().strip("*").strip()
        if line and not line.startswith("---"):
            return line
    return ""


def clock(seconds: float) -> str:
    seconds = int(round(seconds))
    return f"{seconds // 3600}:{seconds // 60 % 60:02d}:{seconds % 60:02d}" if seconds >= 3600 \
        else f"{seconds // 60}:{seconds % 60:02d}"


class Progress:
    """One line on standard error: what runs, how far it got, time left. On a terminal the
    line is redrawn in place; otherwise a line at most every 5 seconds."""
    active = False

    def __init__(self, total: Optional[int], name: str) -> None:
        self.total: Any = total  # None where only line() is used
        self.name = name
        self.start = time.monotonic()
        self.last_print = 0.0
        self.tty = sys.stderr.isatty()

    def show(self, done: int, text: str, left: float) -> None:
        """Launch done + 1 of a known total."""
        edge = not 0 < done < self.total - 1
        self.line(f"[{done + 1}/{self.total}] {text}; "
                  f"{clock(time.monotonic() - self.start)} elapsed, about {clock(left)} left", edge)

    def line(self, text: str, always: bool = False) -> None:
        now = time.monotonic()
        if not self.tty and not always and now - self.last_print < 5:
            return
        self.last_print = now
        line = f"{self.name}: {text}"
        if self.tty:
            sys.stderr.write("\r\x1b[K" + line[:max(20, shutil.get_terminal_size().columns - 1)])
            Progress.active = True
        else:
            sys.stderr.write(line + "\n")
        sys.stderr.flush()

    @staticmethod
    def clear() -> None:
        if Progress.active:
            sys.stderr.write("\r\x1b[K")
            sys.stderr.flush()
            Progress.active = False
