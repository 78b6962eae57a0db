"""Traced and recorded schedules against the models of the routines' rules."""
