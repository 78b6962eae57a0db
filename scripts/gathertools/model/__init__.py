"""The calibrated cost model: its profiles, the bounds they give, prediction and fitting.

    bounds          the least time any algorithm could take in a cell under a profile, and
                    which profile a run's placement finds
    profile         the profile's schema, and its figures read and validated for the replay
    replay          the what-if network, the predictor's options, the cells to predict and
                    the run of gather_predict over them
    predict_tables  the ranked tables, the crossovers and the predicted rows of a prediction
    predict         the command of the prediction (scripts/predict.py)
    fit             gather_calibrate's raw measurements turned into a profile
    derived         profiles derived from calibrated ones (the messages alone; a layout's
                    what-if)
    model_report    predictions against measured times (docs/model.md's generated blocks)
    layout_report   the model on layouts of several processes per host
    scale_report    the model's extrapolation checked at scale
"""
__all__ = ["bounds", "profile", "replay", "predict_tables", "predict", "fit", "derived",
           "model_report", "layout_report", "scale_report"]
