"""A calibrated model profile (scripts/calibrate.sh writes it, gathertools.model.fit
fits it): its schema, and its figures read and validated for the replay."""
import json
import math

from . import bounds as lower

SCHEMA = "gather-model-profile/1"
NETWORK_KEYS = ("latency_us", "send_overhead_us", "recv_overhead_us", "gap_us",
                "eager_limit_bytes", "eager_us_per_byte", "rendezvous_us_per_byte",
                "rendezvous_handshake_us")
# Optional measured transfer times by size ([[bytes, us], ...]) below and above the
# eager limit, which replace L + bytes x G where a profile has them; the one-pair
# tables and the number of transfers in flight the others had give contention; the
# late table times a rendezvous whose receive came after its request, the send table
# when a rendezvous send returns, the one-way table the extra start-up of a ring's
# step between hosts.
TRANSFER_KEYS = ("eager_transfer_us", "rendezvous_transfer_us",
                 "eager_transfer_one_pair_us", "rendezvous_transfer_one_pair_us",
                 "rendezvous_late_us", "rendezvous_send_us", "rendezvous_one_way_us")
# Optional: each host's outgoing data metered by a token bucket (bytes per us, burst).
BUCKET_KEYS = ("token_bucket_bytes_per_us", "token_bucket_burst_bytes")
RATE_KEYS = ("in_cache", "out_of_cache", "all_in_cache", "all_out_of_cache")


class PredictError(Exception):
    """An error that ends the prediction with one line on standard error."""



def load_profile(path: str) -> dict:
    """The profile's figures, validated: every required key present and numeric."""
    data = lower.read_profile(path, PredictError)

    def get(keys):
        node = data
        for i, key in enumerate(keys):
            if not isinstance(node, dict) or key not in node:
                raise PredictError(f"profile {path}: missing {'.'.join(keys[:i + 1])}")
            node = node[key]
        return node

    def number(*keys):
        value = get(keys)
        if isinstance(value, bool) or not isinstance(value, (int, float)) \
                or not math.isfinite(value) or value < 0:
            raise PredictError(f"profile {path}: {'.'.join(keys)} is not a non-negative "
                               f"number ({json.dumps(value)})")
        return float(value)

    def table(key, *level):
        """The transfer table at [level.]network.key: [bytes, us] pairs, sizes ascending,
        times not falling; None when the profile has none."""
        node = data
        for name in level + ("network",):
            node = node.get(name) if isinstance(node, dict) else None
        value = node.get(key) if isinstance(node, dict) else None
        if value is None:
            return None
        points = value if isinstance(value, list) else []
        ok = bool(points) and all(
            isinstance(p, list) and len(p) == 2 and all(
                isinstance(v, (int, float)) and not isinstance(v, bool) and math.isfinite(v)
                and v >= 0 for v in p) for p in points)
        ok = ok and all(b[0] > a[0] and b[1] >= a[1] for a, b in zip(points, points[1:]))
        if not ok:
            raise PredictError(f"profile {path}: {'.'.join(level + ('network', key))} is not a "
                               "list of [bytes, us] "
                               "pairs with the sizes ascending and the times not falling")
        return [(float(b), float(t)) for b, t in points]

    if get(("schema",)) != SCHEMA:
        raise PredictError(f"profile {path}: schema is {json.dumps(data['schema'])}, "
                           f"not {json.dumps(SCHEMA)}")
    for key in ("date", "mpi", "cluster", "link"):
        get(("measured", key))
    get(("fit",))
    profile = {
        "network": {key: number("network", key) for key in NETWORK_KEYS},
        "transfer": {key: table(key) for key in TRANSFER_KEYS},
        "concurrent_transfers": (number("network", "concurrent_transfers")
                                 if "concurrent_transfers" in data.get("network", {}) else None),
        "bucket": {key: number("network", key) for key in BUCKET_KEYS
                   if key in data.get("network", {})},
        "cache_bytes": number("compute", "cache_bytes"),
        "copy": [number("compute", "copy_ns_per_element", k) for k in RATE_KEYS],
        "add": [number("compute", "add_ns_per_element", k) for k in RATE_KEYS],
        "barrier_us": number("barrier_us"),
        "processes": number("measured", "processes"),
        "hosts": number("measured", "hosts"),
        "ranks_per_host": number("measured", "ranks_per_host"),
        # How the calibration's processes were placed; a profile from before says none.
        "map_by": data["measured"].get("map_by"),
        # A profile of two levels: the figures of messages inside a host; network then
        # holds between hosts.
        "host": None,
    }
    if "host" in data:
        inside = data["host"].get("network") if isinstance(data["host"], dict) else None
        if not isinstance(inside, dict):
            raise PredictError(f"profile {path}: host has no network figures")
        profile["host"] = {
            "network": {key: number("host", "network", key) for key in NETWORK_KEYS},
            "transfer": {key: table(key, "host") for key in TRANSFER_KEYS},
            "concurrent_transfers": (number("host", "network", "concurrent_transfers")
                                     if "concurrent_transfers" in inside else None)}
    if profile["bucket"].get("token_bucket_burst_bytes") and \
            not profile["bucket"].get("token_bucket_bytes_per_us"):
        raise PredictError(f"profile {path}: network.token_bucket_burst_bytes without a "
                           "positive network.token_bucket_bytes_per_us")
    for key in ("processes", "ranks_per_host"):
        if profile[key] < 1 or profile[key] != int(profile[key]):
            raise PredictError(f"profile {path}: measured.{key} is not a whole number of at "
                               f"least 1 ({json.dumps(data['measured'][key])})")
    return profile

