# Puts the tuned collective selection in force: . docs/tuning/shm8/env.sh
# Tuned by scripts/tune.py for Open MPI v4.1.4 at 2026-12-26 03:19 UTC
# 8 processes: shared memory on vm (15 cores), ranks pinned to cores 6-13
export OMPI_MCA_coll_tuned_use_dynamic_rules=1
export OMPI_MCA_coll_tuned_dynamic_rules_filename=docs/tuning/shm8/openmpi-rules.conf
