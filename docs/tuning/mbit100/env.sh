# Puts the tuned collective selection in force: . docs/tuning/mbit100/env.sh
# Tuned by scripts/tune.py for Open MPI v4.1.4 at 2027-01-03 16:49 UTC
# 8 processes: across 8 hosts, 1 rank per host, delay 0 ms per host link, bandwidth 100 Mbit/s, loss 0 %, measured round trip 0.079 ms
export OMPI_MCA_coll_tuned_use_dynamic_rules=1
export OMPI_MCA_coll_tuned_dynamic_rules_filename=docs/tuning/mbit100/openmpi-rules.conf
