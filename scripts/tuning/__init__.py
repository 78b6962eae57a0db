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
    environment    the application's environment the launches run in, and a clean shell's
    programs       the launches of gather, gather_paired and gather_client, and their output
    inlaunch       comparisons inside one launch (gather_paired): a launch is the block
    transport      the job-wide transport settings: the values tried, and which are taken
    validation     the client with and without env.sh, and what reverts
    check          --check-command: any command timed with and without env.sh

scripts/tune.py is the command. Standard library only.
"""
