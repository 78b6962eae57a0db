"""Tests of the collective probe under a real job (Open MPI builds)."""
