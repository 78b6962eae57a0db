# Puts the tuned collective selection in force: . docs/tuning/delay1/env.sh
# Tuned by scripts/tune.py for Open MPI v4.1.4 at 2027-01-03 17:24 UTC
# 8 processes: across 8 hosts, 1 rank per host, delay 1 ms per host link, bandwidth unlimited, loss 0 %, measured round trip 4.333 ms
export OMPI_MCA_btl_tcp_eager_limit=131072
export OMPI_MCA_btl_tcp_max_send_size=262144
export OMPI_MCA_coll_tuned_use_dynamic_rules=1
export OMPI_MCA_coll_tuned_dynamic_rules_filename=docs/tuning/delay1/openmpi-rules.conf
