"""Tests of the step costs across a fake test cluster."""
