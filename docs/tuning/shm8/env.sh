# Puts the tuned collective selection in force: . docs/tuning/shm8/env.sh
# Tuned by scripts/tune.py for Open MPI v4.1.4 at 2027-01-03 16:42 UTC
# 8 processes: shared memory on vm (15 cores)
export OMPI_MCA_btl_vader_eager_limit=32768
export OMPI_MCA_coll_tuned_use_dynamic_rules=1
export OMPI_MCA_coll_tuned_dynamic_rules_filename=docs/tuning/shm8/openmpi-rules.conf
