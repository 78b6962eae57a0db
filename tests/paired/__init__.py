"""Tests of gather_paired and gather_client under the build's library."""
