"""The tuner's code: what it decides, the files that put a decision in force, and the proof.

    harness        what the tuner takes from the sweep's code (operations, sizes, ompi_info)
    algorithms     each library's own algorithms per collective, and where each may run
    decisions      the decision table: per operation, process count and size, an algorithm
                   or DEFAULT; neighbouring sizes merged into ranges of message sizes
    openmpi_rules  the Open MPI 4.1 dynamic rules file (openmpi-rules.conf)
    mpich_json     MPICH 4.0's selection tree (mpich-tuning.json), from the library's own
    envfile        env.sh, the lines that put the files in force
    probe          the collective probe (tools/collprobe): running under it, reading what it
                   recorded, and checking that a file is in force

scripts/tune.py is the command. Standard library only.
"""
