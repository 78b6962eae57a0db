"""Tests of the calibration: the fit, the reports, the command lines and one real run."""
