"""The calibrated cost model: its profiles, the bounds they give, prediction and fitting.

    bounds         the least time any algorithm could take in a cell under a profile, and
                   which profile a run's placement finds
    predict        the profile's schema and validation, and the routines predicted from it
                   (scripts/predict.py)
    fit            gather_calibrate's raw measurements turned into a profile
    model_report   predictions against measured times (docs/model.md's generated blocks)
    layout_report  the model on layouts of several processes per host
    scale_report   the model's extrapolation checked at scale
"""
__all__ = ["bounds", "predict", "fit", "model_report", "layout_report", "scale_report"]
