"""Tests of the tuner: the writers, the options, the loop on fakes, and under the library."""
