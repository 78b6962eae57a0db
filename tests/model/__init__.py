"""Tests of the prediction tools (scripts/predict.py and gather_predict)."""
