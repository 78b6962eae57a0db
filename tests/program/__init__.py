"""Tests of the gather program under the MPI launcher (harness: the launches)."""
