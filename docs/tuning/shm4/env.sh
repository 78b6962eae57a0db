# Puts the tuned collective selection in force: . docs/tuning/shm4/env.sh
# Tuned by scripts/tune.py for Open MPI v4.1.4 at 2027-01-03 16:28 UTC
# 4 processes: shared memory on vm (15 cores)
export OMPI_MCA_btl_vader_eager_limit=65536
export OMPI_MCA_btl_vader_max_send_size=65536
export OMPI_MCA_coll_tuned_use_dynamic_rules=1
export OMPI_MCA_coll_tuned_dynamic_rules_filename=docs/tuning/shm4/openmpi-rules.conf
