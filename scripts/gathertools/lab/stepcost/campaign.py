"""Measuring one configuration over host counts: for each count a test cluster is brought up,
the routines are launched a number of times (one rank per host), and the cluster is taken
down again, also when a launch fails."""
import re
import shlex
import subprocess
import time
from dataclasses import dataclass
from typing import Callable

from gathertools.bench.console import BenchError, Progress, first_meaningful_line, say
from gathertools.bench.environment import benchmark_environment
from gathertools.bench.launching import (ClusterState, LaunchConfig, run_guarded,
                                         timing_lines)
from gathertools.lab import finalize_guard
from gathertools.lab.cluster import (cluster_status, load_average, parse_status, status_hosts,
                                     status_text)
from gathertools.paths import CLUSTER_SCRIPT

# Steps of the non-blocking all-reduce on p processes: the ring passes every vector around
# once (the whole vector each step), the bucket its blocks around twice (reduce-scatter,
# then all-gather).
STEPS = {"ring": lambda p: p - 1, "buck": lambda p: 2 * (p - 1)}
FIELDS = ("label", "hosts", "type", "steps", "launch", "time_ms", "rtt_ms", "latency_ms",
          "step_ms", "step_latencies", "launch_s", "delay_ms", "bandwidth_mbit",
          "rank_cpus", "shaper_cpus", "waiting", "load_before", "load_after",
          "shaper_frames", "shaper_late", "up_s", "elements")
# The shaper writes its counters every second.
COUNTER_PERIOD_S = 1.2
# Pings for the round trip: its median, robust to one slow answer.
PINGS = 20


@dataclass(frozen=True)
class Configuration:
    label: str
    hosts: list
    delay_ms: str
    bandwidth_mbit: str
    rank_cpus: str
    shaper_cpus: str
    waiting: str          # as cluster.sh up --waiting: "yield" (stay runnable) or "sleep"
    types: list
    launches: int
    iterations: int
    name: str
    timeout: int
    gather: str
    elements: int = 1     # of each rank's vector: 1 for the latency alone
    cluster_script: str = CLUSTER_SCRIPT
    counter_wait: float = COUNTER_PERIOD_S

    def launch_config(self) -> LaunchConfig:
        """How its launches start: through the test cluster's own agent (cluster.sh run,
        one rank per host), in the benchmark's environment, under the finalize guard."""
        return LaunchConfig(gather=self.gather, cluster=ClusterState(self.name),
                            cluster_script=self.cluster_script, timeout=self.timeout,
                            environment=benchmark_environment())


def cluster(config: Configuration, *words: str, timeout: int = 600) \
        -> subprocess.CompletedProcess:
    command = [config.cluster_script, *words]
    try:
        done = subprocess.run(command, capture_output=True, text=True, timeout=timeout,
                              stdin=subprocess.DEVNULL)
    except (OSError, subprocess.TimeoutExpired) as error:
        raise BenchError(f"{shlex.join(command)}: {error}")
    return done


def status(config: Configuration) -> dict[str, str]:
    return cluster_status(config.cluster_script, config.name)


def up(config: Configuration, hosts: int) -> dict[str, str]:
    words = ["up", "--name", config.name, "--hosts", str(hosts)]
    if float(config.delay_ms):
        words += ["--delay", config.delay_ms]
    if float(config.bandwidth_mbit):
        words += ["--bandwidth", config.bandwidth_mbit]
    for option, cores in (("--rank-cpus", config.rank_cpus), ("--shaper-cpus", config.shaper_cpus)):
        if cores != "any":
            words += [option, cores]
    words += ["--waiting", config.waiting]
    done = cluster(config, *words)
    if done.returncode != 0:
        raise BenchError(first_meaningful_line(done.stderr).removeprefix("cluster.sh: "))
    return parse_status(done.stdout)


def round_trip_ms(config: Configuration, hosts: int) -> float:
    """The median ping round trip from host 1 to the host halfway along the cluster."""
    found = status_hosts(status_text(config.cluster_script, config.name))
    if len(found) < 2:
        return 0.0
    target = found[hosts // 2][1]
    words = ["shell", "--name", config.name, "--", "ping", "-n", "-c", str(PINGS), "-i", "0.05",
             "-W", "5", target]
    done = cluster(config, *words, timeout=60)
    rtts = sorted(float(t) for t in re.findall(r"time=([0-9.]+) ms", done.stdout))
    if not rtts:
        raise BenchError(f"no ping from host 1 to {target} answered")
    return rtts[len(rtts) // 2]


def down(config: Configuration) -> str:
    done = cluster(config, "down", "--name", config.name)
    found = re.search(r"down_seconds=([0-9.]+)", done.stdout)
    return found.group(1) if found else ""


def launch(config: Configuration, launches: LaunchConfig, hosts: int, type_word: str) \
        -> tuple[float, float]:
    """(ms of the best call, seconds of the launch) of one launch on hosts ranks."""
    command = launches.command(hosts, [config.gather, "-p", f"-e{config.elements}",
                                       f"-i{config.iterations}", type_word, "reduce"])
    started = time.monotonic()
    try:
        done = run_guarded(launches, command, dict(launches.environment),
                           lambda out: bool(timing_lines(out)))
    except OSError as error:
        raise BenchError(f"launch failed: {shlex.join(command)}: {error}")
    seconds = time.monotonic() - started
    if done.outcome == finalize_guard.TIMEOUT:
        raise BenchError(f"launch timed out: {shlex.join(command)}")
    times = timing_lines(done.stdout)
    if (done.outcome == finalize_guard.EXITED and done.returncode != 0) or not times:
        reason = first_meaningful_line(done.stderr) or f"exit status {done.returncode}"
        raise BenchError(f"launch failed: {shlex.join(command)}: {reason}")
    # One size per launch: its line is the last.
    return list(times.values())[-1], seconds


def counters(config: Configuration) -> tuple[int, int]:
    time.sleep(config.counter_wait)
    values = status(config)
    return int(values.get("shaper_frames", 0)), int(values.get("shaper_late_over_100us", 0))


def measure(config: Configuration, write: Callable[[dict], None]) -> None:
    """Runs the configuration; write(row) gets every launch's row as it is measured."""
    launches = config.launch_config()
    total = len(config.hosts) * len(config.types) * config.launches
    progress = Progress(total, "stepcost")
    done = 0
    for hosts in config.hosts:
        down(config)
        profile = up(config, hosts)
        try:
            shaped = float(config.delay_ms) > 0
            rtt = round_trip_ms(config, hosts)
            latency = rtt / 2
            for k in range(config.launches):
                # The routines alternate, so that a slow spell of the machine hits both.
                for type_word in config.types:
                    progress.show(done, f"{config.label}: {hosts} hosts, {type_word}, launch "
                                        f"{k + 1}/{config.launches}",
                                  0 if not done else (time.monotonic() - progress.start)
                                  / done * (total - done))
                    before_counts = counters(config) if shaped else (0, 0)
                    before = load_average()
                    ms, seconds = launch(config, launches, hosts, type_word)
                    after = load_average()
                    after_counts = counters(config) if shaped else (0, 0)
                    steps = STEPS[type_word](hosts)
                    write({"label": config.label, "hosts": hosts, "type": type_word,
                           "steps": steps, "launch": k + 1, "time_ms": f"{ms:.6f}",
                           "rtt_ms": f"{rtt:.3f}", "latency_ms": f"{latency:.4f}",
                           "step_ms": f"{ms / steps:.6f}",
                           "step_latencies": f"{ms / steps / latency:.4f}",
                           "launch_s": f"{seconds:.2f}", "delay_ms": config.delay_ms,
                           "bandwidth_mbit": config.bandwidth_mbit,
                           "rank_cpus": profile.get("rank_cpus", "any"),
                           "shaper_cpus": profile.get("shaper_cpus", "any"),
                           "waiting": config.waiting, "load_before": before,
                           "load_after": after,
                           "shaper_frames": after_counts[0] - before_counts[0],
                           "shaper_late": after_counts[1] - before_counts[1],
                           "up_s": profile.get("up_seconds", ""),
                           "elements": config.elements})
                    done += 1
        finally:
            down_s = down(config)
            say(f"{config.label}: {hosts} hosts done (down in {down_s} s)", "stepcost")
    Progress.clear()
