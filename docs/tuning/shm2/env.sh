# Puts the tuned collective selection in force: . docs/tuning/shm2/env.sh
# Tuned by scripts/tune.py for Open MPI v4.1.4 at 2027-01-03 16:35 UTC
# 2 processes: shared memory on vm (15 cores)
export OMPI_MCA_coll_tuned_use_dynamic_rules=1
export OMPI_MCA_coll_tuned_dynamic_rules_filename=docs/tuning/shm2/openmpi-rules.conf
