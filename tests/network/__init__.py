"""Tests across the test cluster of namespaced hosts (root): python3 -m network.test_network
GROUP and python3 -m network.test_launchers GROUP run one group, as CTest does."""
