"""Tests of the registry against the program: the memory refusal."""
