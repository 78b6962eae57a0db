"""Tunes the MPI library's collective selection for this machine or a test cluster.

    scripts/tune.py [--np LIST] [--sizes SIZES] [--operations OPS] [--mpi openmpi|mpich]
                    [--cluster NAME] [--budget SECONDS] --out DIR
    scripts/tune.py --out DIR --check-command "CMD" [--launches K]

For every operation, process count and size it times the library's default and each of
its own algorithms inside one launch, in the application's own environment, tunes the
job-wide transport settings, keeps an algorithm or a setting only where it is faster beyond
noise, and writes the library's own selection file into DIR (openmpi-rules.conf or
mpich-tuning.json) with env.sh, the lines that put the configuration in force, validated on
a plain client. --check-command times any command with and without env.sh. The code is the
package gathertools.tuning.

The tuner's code: what it decides, the files that put a decision in force, and the proof.

    cli            the command line (scripts/tune.py) and what it checks before anything runs
    tuner          one tuning run, in its order
    harness        the tuner's error, and the bench's answers turned into it
    plan           what the tuner launches: blocks of operation, process count and sizes
    measuring      the measuring loop's rule, and what the launches say per cell
    algorithms     each library's own algorithms per collective, and where each may run
    decisions      the decision table: per operation, process count and size, an algorithm
                   or DEFAULT; neighbouring sizes merged into ranges of message sizes
    openmpi_rules  the Open MPI 4.1 dynamic rules file (openmpi-rules.conf)
    mpich_json     MPICH 4.0's selection tree (mpich-tuning.json), from the library's own
    envfile        env.sh, the lines that put the files in force
    probe          the collective probe (tools/collprobe): running under it, reading what it
                   recorded, and checking that a file is in force
    environment    the application's environment the launches run in, and a clean shell's
    programs       the launches of gather, gather_paired and gather_client, and their output
    inlaunch       comparisons inside one launch (gather_paired): a launch is the block
    transport      the job-wide transport settings: the values tried, and which are taken
    validation     the client with and without env.sh, and what reverts
    check          --check-command: any command timed with and without env.sh
    outputs        the files of a decision table written into the output directory
    report         tuning.csv, tuning.md and the plots of a run (and --from-csv)

scripts/tune.py is the command. Standard library only.
"""
__all__ = ["cli", "tuner", "harness", "plan", "measuring", "algorithms", "decisions",
           "openmpi_rules", "mpich_json", "envfile", "probe", "environment", "programs",
           "inlaunch", "transport", "validation", "check", "outputs", "report"]
