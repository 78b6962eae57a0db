"""Tests of the bench (sweep, main job, compare-builds) on fake launchers, and one real sweep."""
